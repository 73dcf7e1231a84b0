// The page follows /api/events and falls back to polling /api/state when the stream
// cannot be had; it never sends anything that changes the instrument.
"use strict";

let last = null;
let lastArrival = 0;
let polling = null;

const $ = (id) => document.getElementById(id);
const when = (t) => (t ? new Date(t * 1000).toLocaleString() : "");
const num = (v, digits) => (v === null || v === undefined ? "" : digits === undefined ? String(v) : Number(v).toFixed(digits));

function cell(row, text) {
  const td = document.createElement("td");
  td.textContent = text;
  row.appendChild(td);
  return td;
}

function fill(tableId, items, render) {
  const body = $(tableId).tBodies[0];
  body.replaceChildren();
  for (const item of items) {
    const row = document.createElement("tr");
    render(row, item);
    body.appendChild(row);
  }
}

function showBanner(s) {
  const b = s.banner;
  $("banner").className = b.state;
  $("state").textContent = b.text;
  $("since").textContent = "since " + when(b.since);
  $("clock").textContent = when(s.time);
}

function showMotors(s) {
  fill("motors", s.motors, (row, m) => {
    row.dataset.motor = m.name;
    if (m.moving) row.className = "moving";
    else if (m.failure) row.className = "failed";
    cell(row, m.name);
    cell(row, m.pulses === null ? "unreadable" : String(m.pulses)).className = "pulses";
    cell(row, num(m.degrees, 4));
    let limits = num(m.low) + " .. " + num(m.high);
    if (m.lowDegrees !== null) limits += " (" + num(m.lowDegrees, 3) + "° .. " + num(m.highDegrees, 3) + "°)";
    cell(row, limits);
    cell(row, m.moving ? "moving to " + m.target : (m.state || "").toLowerCase());
    cell(row, m.failure ? when(m.failure.time) + ": " + m.failure.text : "");
  });
  const d = s.daemon;
  $("daemon").textContent = !d ? "no daemon watched"
    : d.answering ? "daemon at " + d.socket + ", version " + d.version
    : "daemon at " + d.socket + " does not answer since " + when(d.since) + ": " + d.cause;
}

function showCounters(s) {
  fill("counters", s.counters, (row, c) => {
    if (c.state === "FAILED") row.className = "failed";
    cell(row, c.name);
    cell(row, (c.state || "").toLowerCase());
    cell(row, num(c.counts));
    const unit = c.presetUnit ? " " + c.presetUnit : "";
    cell(row, (c.seconds === null ? "" : num(c.seconds, 1) + " s") + " / " + c.preset + unit);
    cell(row, c.rate === null ? "" : num(c.rate, 1) + " /s");
    cell(row, c.lowIntensity ? "rate below " + c.warningLevel + " /s" : c.warningLevel ? "level " + c.warningLevel + " /s" : "");
  });
}

function svg(tag, attributes, text) {
  const e = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

function plot(scan) {
  const area = $("curve");
  area.replaceChildren();
  const perMonitor = $("per-monitor").checked;
  const points = (scan ? scan.points || [] : [])
    .map((p) => [p[0], perMonitor && p[2] ? p[1] / p[2] : p[1]]);
  area.dataset.points = String(points.length);
  if (points.length === 0) return;
  const W = 640, H = 320, L = 60, R = 10, T = 10, B = 30;
  const xs = points.map((p) => p[0]), ys = points.map((p) => p[1]);
  let x0 = Math.min(...xs), x1 = Math.max(...xs), y0 = Math.min(0, ...ys), y1 = Math.max(...ys);
  if (x1 === x0) { x0 -= 1; x1 += 1; }
  if (y1 === y0) y1 = y0 + 1;
  const X = (x) => L + ((x - x0) / (x1 - x0)) * (W - L - R);
  const Y = (y) => H - B - ((y - y0) / (y1 - y0)) * (H - T - B);
  area.appendChild(svg("line", { x1: L, y1: H - B, x2: W - R, y2: H - B, class: "axis" }));
  area.appendChild(svg("line", { x1: L, y1: T, x2: L, y2: H - B, class: "axis" }));
  area.appendChild(svg("text", { x: L, y: H - 8 }, String(x0)));
  area.appendChild(svg("text", { x: W - R - 50, y: H - 8 }, String(x1)));
  area.appendChild(svg("text", { x: 2, y: T + 10 }, num(y1, perMonitor ? 3 : 0)));
  area.appendChild(svg("text", { x: W / 2 - 40, y: H - 8 }, scan.motor + " (pulses)"));
  const order = points.map((p, i) => i).sort((a, b) => points[a][0] - points[b][0]);
  area.appendChild(svg("polyline", {
    points: order.map((i) => X(points[i][0]) + "," + Y(points[i][1])).join(" "),
    fill: "none", stroke: "#8aa8cc",
  }));
  for (const [x, y] of points) area.appendChild(svg("circle", { cx: X(x), cy: Y(y), r: 3, class: "point" }));
  if (scan.centre !== null && scan.centre >= x0 && scan.centre <= x1)
    area.appendChild(svg("line", { x1: X(scan.centre), y1: T, x2: X(scan.centre), y2: H - B, class: "centre" }));
}

function showScan(s) {
  const scan = s.scan;
  if (!scan) { $("scan-line").textContent = "no scan directory watched"; plot(null); return; }
  const c = scan.current;
  let line = scan.cause ? scan.cause : "no scan in " + scan.dir;
  if (c) {
    line = (c.running ? "running: " : "last: ") + c.file + (c.motor ? " over " + c.motor : "") + ", point " + c.k +
      (c.n ? " of " + c.n : "") + ", started " + when(c.start);
    if (c.secondsLeft !== null) line += ", " + Math.round(c.secondsLeft) + " s left";
    line += c.centre !== null ? ", centre " + num(c.centre, 1) + ", FWHM " + num(c.fwhm, 1) : c.peakCause ? " (" + c.peakCause + ")" : "";
  }
  $("scan-line").textContent = line;
  plot(c);
  fill("recent", scan.recent, (row, r) => {
    cell(row, r.file);
    cell(row, r.motor);
    cell(row, String(r.k));
    cell(row, num(r.centre, 1));
    cell(row, num(r.fwhm, 1));
    cell(row, when(r.lastEnd));
  });
}

function showEvents(s) {
  const list = $("events");
  list.replaceChildren();
  for (const e of s.events.slice().reverse()) {
    const li = document.createElement("li");
    li.className = e.level;
    li.textContent = when(e.time) + " " + e.level + ": " + e.text;
    list.appendChild(li);
  }
}

function show(s) {
  last = s;
  lastArrival = Date.now();
  showBanner(s);
  showMotors(s);
  showCounters(s);
  showScan(s);
  showEvents(s);
}

function poll() {
  fetch("/api/state", { cache: "no-store" })
    .then((r) => r.json())
    .then(show)
    .catch(() => {});
}

function startPolling() {
  if (polling) return;
  $("link").textContent = "polling";
  polling = setInterval(poll, 1000);
  poll();
}

function connect() {
  if (!window.EventSource) { startPolling(); return; }
  const events = new EventSource("/api/events");
  events.addEventListener("state", (e) => {
    if (polling) { clearInterval(polling); polling = null; }
    $("link").textContent = "live";
    show(JSON.parse(e.data));
  });
  events.onerror = () => {
    // The browser retries the stream by itself; meanwhile the state is polled.
    startPolling();
  };
}

// A page that hears nothing says so instead of showing old values as current.
setInterval(() => {
  if (lastArrival && Date.now() - lastArrival > 10000) {
    $("banner").className = "stale";
    $("link").textContent = "no news from kavel_web since " + new Date(lastArrival).toLocaleTimeString();
  }
}, 1000);

$("per-monitor").addEventListener("change", () => last && showScan(last));
connect();
