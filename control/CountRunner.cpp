/*
 * Runs counts in the background, one Run per counter key. begin prepares and starts the module,
 * then a thread that polls it every POLL. state, counts, stop and stopAll read or end runs from
 * other threads. Polling, state changes and value copies happen under one mutex, taken through
 * Use. Use raises waiting while it queues, so the polling thread yields to callers before retaking
 * the lock. Threads are joined only with the lock released, because a polling thread needs the
 * lock to see stopRequested and leave.
 */
#include "control/CountRunner.h"

#include "platform/Pause.h"

#include <system_error>

CountRunner::Use::Use(CountRunner& runner)
{
    ++runner.waiting;
    lock = std::unique_lock<std::mutex>(runner.mutex);
    --runner.waiting;
}

CountRunner::~CountRunner()
{
    // Ends every run and joins its thread before the map and its Runs are destroyed.
    stopAll();
}

CountRunner::Run* CountRunner::find(const void* counter) const
{
    const auto found = runs.find(counter);
    return found == runs.end() ? nullptr : found->second.get();
}

void CountRunner::join(Run& run)
{
    // A thread that never started, or was already joined, is not joinable and is skipped.
    if (run.thread.joinable())
        run.thread.join();
}

bool CountRunner::begin(const void* key, std::function<bool(std::vector<unsigned long long>&, bool&)> poll,
                        std::function<bool(std::vector<unsigned long long>&)> halt, std::function<bool()> counting,
                        const std::function<bool()>& prepare, const std::function<bool()>& setUp)
{
    Run* run = nullptr;
    {
        Use use(*this);
        run = find(key);
        // Refused while a count runs; a run that has ended is reused below.
        if (run && run->state == State::COUNTING)
            return false;
    }
    // A thread that ended its count may still be on its way out.
    if (run)
        join(*run);

    // The lock was released for the join, so the state is checked again here: another begin may
    // have started this run meanwhile.
    Use use(*this);
    if (!run) {
        auto made = std::make_unique<Run>();
        run = made.get();
        runs.emplace(key, std::move(made));
    }
    // prepare runs under the lock before any Run field changes. If it fails, the run keeps its
    // previous state and values.
    if (run->state == State::COUNTING || !prepare())
        return false;
    run->poll = std::move(poll);
    run->halt = std::move(halt);
    run->counting = std::move(counting);
    run->values.clear();
    run->haveValues = false;
    run->stopRequested = false;
    // started is taken before setUp, so elapsed times include setUp, and a failed setUp leaves a
    // zero-length FAILED run.
    run->started = platform::Pause::now();
    if (!setUp()) {
        run->ended = run->started;
        run->state = State::FAILED;
        return false;
    }
    run->state = State::COUNTING;
    // A first read at once, so that the counts are there from the start.
    std::vector<unsigned long long> values;
    bool finished = false;
    // A first poll that fails or reports finished stores nothing; the thread polls again after
    // POLL.
    if (run->poll(values, finished) && !finished) {
        run->values = std::move(values);
        run->haveValues = true;
    }
    try {
        // The thread's first Use waits until begin returns and releases the lock.
        run->thread = std::thread([this, run] { follow(*run); });
    } catch (const std::system_error&) {
        // Nobody would watch the count: the module must not count on.
        std::vector<unsigned long long> ignored;
        // halt's values are discarded; with the run FAILED, counts() reports nothing.
        run->halt(ignored);
        run->haveValues = false;
        run->ended = platform::Pause::now();
        run->state = State::FAILED;
        return false;
    }
    return true;
}

void CountRunner::follow(Run& run)
{
    int failures = 0;
    for (;;) {
        platform::Pause::sleep(POLL);
        // The requests go first: this thread would otherwise take the lock back at once.
        while (waiting.load() > 0)
            std::this_thread::yield();
        Use use(*this);
        // end sets stopRequested before joining. The thread leaves without polling or touching
        // state, and end settles the run.
        if (run.stopRequested)
            return;
        std::vector<unsigned long long> values;
        bool finished = false;
        if (run.poll(values, finished)) {
            // Only consecutive failed polls count toward FAILED_POLLS; a good poll resets the
            // tally.
            failures = 0;
            run.values = std::move(values);
            run.haveValues = true;
            if (finished) {
                run.ended = platform::Pause::now();
                run.state = State::DONE;
                return;
            }
        } else if (++failures >= FAILED_POLLS) {
            // The module must not count on unwatched; its values are not trusted.
            std::vector<unsigned long long> ignored;
            run.halt(ignored);
            run.values.clear();
            run.haveValues = false;
            run.ended = platform::Pause::now();
            run.state = State::FAILED;
            return;
        }
    }
}

CountRunner::State CountRunner::state(const void* counter)
{
    Use use(*this);
    const Run* run = find(counter);
    return run ? run->state.load() : State::IDLE;
}

bool CountRunner::counts(const void* counter, double& seconds, std::vector<unsigned long long>& values)
{
    Use use(*this);
    Run* run = find(counter);
    if (!run || !run->haveValues || run->state == State::FAILED)
        return false;
    // Elapsed time runs to now while counting, and to ended once the run is DONE or STOPPED.
    const auto until = run->state == State::COUNTING ? platform::Pause::now() : run->ended;
    seconds = std::chrono::duration<double>(until - run->started).count();
    values = run->values;
    return true;
}

bool CountRunner::end(Run& run)
{
    // Set without the lock and before the join; the thread sees it at its next turn under the
    // lock.
    run.stopRequested = true;
    join(run);
    Use use(*this);
    // Halts only a module that still reports counting. halt's values replace the polled ones only
    // if the run is still COUNTING, so a DONE run keeps its final poll.
    if (run.counting && run.counting()) {
        std::vector<unsigned long long> values;
        // A failed halt marks the run FAILED, and stop reports false.
        if (!run.halt(values)) {
            run.state = State::FAILED;
            return false;
        }
        if (run.state == State::COUNTING) {
            run.values = std::move(values);
            run.haveValues = true;
        }
    }
    if (run.state == State::COUNTING) {
        run.ended = platform::Pause::now();
        run.state = State::STOPPED;
    }
    return true;
}

bool CountRunner::stop(const void* counter)
{
    Run* run = nullptr;
    {
        Use use(*this);
        run = find(counter);
    }
    // An unknown counter has nothing to stop and counts as success. end runs outside the lock
    // because it joins the thread.
    return !run || end(*run);
}

void CountRunner::stopAll()
{
    // Pointers are gathered under the lock and ended after it, since end joins; unique_ptr keeps
    // each Run at a fixed address. end's results are ignored.
    std::vector<Run*> all;
    {
        Use use(*this);
        for (auto& [key, run] : runs)
            all.push_back(run.get());
    }
    for (Run* run : all)
        end(*run);
}
