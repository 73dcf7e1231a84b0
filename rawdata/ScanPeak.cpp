/*
 * Finds and measures the peak of a scan. analyse checks the points, sorts them by position, takes
 * model-free figures from PeakFigures, requires the maximum to stand clear of the median's
 * counting noise and the half-height width to lie inside the scan, and only then calls fit. fit
 * runs GSL's trust-region nonlinear least squares for a Gaussian on a constant background, with
 * residuals and Jacobian weighted by the square root of the counts, reads values and covariance
 * errors, and turns sigma into a FWHM. curve evaluates the fitted result and format rounds a value
 * to its error.
 */
#include "rawdata/ScanPeak.h"
#include "rawdata/PeakFigures.h"

#include <gsl/gsl_blas.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_multifit_nlinear.h>
#include <gsl/gsl_vector.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace {

// FWHM of a Gaussian in units of its standard deviation.
const double FWHM_PER_SIGMA = 2 * std::sqrt(2 * std::log(2.0));

// Below this many standard deviations of counting noise above the median a maximum is no
// peak: the largest of a few dozen noisy counts alone reaches about three.
constexpr double SIGNIFICANCE = 4;

// Poisson error floored at 1 so a zero count weighs like one count instead of dividing by zero: 0
// gives 1, 100 gives 10.
double countError(double counts)
{
    return std::sqrt(std::max(counts, 1.0));
}

std::string number(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// References to the sorted points, handed to GSL as its params pointer; they live on fit's stack
// for the whole fit.
struct Points {
    const std::vector<double>& x;
    const std::vector<double>& y;
};

// Indices into GSL's parameter vector and Jacobian columns; PARAMETERS is their count, 4.
enum { CENTRE, SIGMA, HEIGHT, BACKGROUND, PARAMETERS };

// Unnormalised: 1 at the centre, so the fitted height is the peak's height above background.
double gaussian(double x, double centre, double sigma)
{
    const double z = (x - centre) / sigma;
    return std::exp(-0.5 * z * z);
}

// Residuals weighted by the counting errors.
int residuals(const gsl_vector* p, void* data, gsl_vector* f)
{
    const auto& points = *static_cast<const Points*>(data);
    const double c = gsl_vector_get(p, CENTRE), s = gsl_vector_get(p, SIGMA);
    const double h = gsl_vector_get(p, HEIGHT), b = gsl_vector_get(p, BACKGROUND);
    for (std::size_t i = 0; i < points.x.size(); ++i) {
        const double model = b + h * gaussian(points.x[i], c, s);
        // Residual i is (model - y) / sqrt(max(y, 1)), so the summed squares form a chi-square.
        gsl_vector_set(f, i, (model - points.y[i]) / countError(points.y[i]));
    }
    return GSL_SUCCESS;
}

int jacobian(const gsl_vector* p, void* data, gsl_matrix* J)
{
    const auto& points = *static_cast<const Points*>(data);
    const double c = gsl_vector_get(p, CENTRE), s = gsl_vector_get(p, SIGMA), h = gsl_vector_get(p, HEIGHT);
    for (std::size_t i = 0; i < points.x.size(); ++i) {
        // The weight depends only on the data, so each column is the plain derivative of the model
        // times w.
        const double w = 1 / countError(points.y[i]);
        const double g = gaussian(points.x[i], c, s);
        const double d = points.x[i] - c;
        // Derivatives of b + h g: h g d / s^2 for the centre, h g d^2 / s^3 for sigma, g for the
        // height and 1 for the background.
        gsl_matrix_set(J, i, CENTRE, w * h * g * d / (s * s));
        gsl_matrix_set(J, i, SIGMA, w * h * g * d * d / (s * s * s));
        gsl_matrix_set(J, i, HEIGHT, w * g);
        gsl_matrix_set(J, i, BACKGROUND, w);
    }
    return GSL_SUCCESS;
}

// GSL's own handler aborts the program; a failed fit is an ordinary result here.
class QuietGsl {
public:
    // Switches the handler off for this object's scope; the destructor restores the previous one
    // on every return from fit.
    QuietGsl() : previous(gsl_set_error_handler_off()) {}
    ~QuietGsl() { gsl_set_error_handler(previous); }

private:
    gsl_error_handler_t* previous;
};

} // namespace

bool ScanPeak::analyse(const std::vector<double>& positions, const std::vector<double>& counts, std::string& reason)
{
    if (positions.size() != counts.size()) {
        reason = "positions and counts differ in number";
        return false;
    }
    const std::size_t n = positions.size();
    if (n < MIN_POINTS) {
        reason = std::to_string(n) + (n == 1 ? " point" : " points") + ": a peak needs at least " +
                 std::to_string(MIN_POINTS);
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        // NaN, infinite or negative values are refused; points are reported counting from 1.
        if (!std::isfinite(positions[i]) || !std::isfinite(counts[i]) || counts[i] < 0) {
            reason = "point " + std::to_string(i + 1) + " holds no valid count";
            return false;
        }
    }
    // A stable sort of indices keeps points with equal positions in their input order and makes x
    // ascending, so x.front() and x.back() are the scan's ends.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return positions[a] < positions[b]; });
    std::vector<double> x, y;
    for (std::size_t i : order) {
        x.push_back(positions[i]);
        y.push_back(counts[i]);
    }
    if (x.front() == x.back()) {
        reason = "every point is at the same position";
        return false;
    }

    const PeakFigures figures(x, y);
    maximum = figures.maximum;
    maximumAt = figures.maximumAt;
    std::vector<double> sorted = y;
    // nth_element at n/2 gives the median for odd n and the upper middle value for even n.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(n / 2), sorted.end());
    const double median = sorted[n / 2];
    // With a median of 100 the noise is 10, so the maximum must exceed 140 to count as a peak.
    if (maximum - median <= SIGNIFICANCE * countError(median)) {
        reason = "no peak stands out of the counting noise (counts " + number(figures.lowest, 0) + " to " +
                 number(maximum, 0) + ")";
        return false;
    }
    centreOfMass = figures.centreOfMass;
    if (figures.width != PeakFigures::Width::Found) {
        reason = std::string("the peak is cut by the ") +
                 (figures.width == PeakFigures::Width::CutLow ? "low" : "high") +
                 " end of the scan: the counts stay above half height up to its last point";
        return false;
    }
    // maximum, maximumAt and fwhm must be set before fit, which starts from them.
    fwhm = figures.fwhm;
    return fit(x, y, reason);
}

bool ScanPeak::fit(const std::vector<double>& x, const std::vector<double>& y, std::string& reason)
{
    QuietGsl quiet;
    Points points{x, y};
    const std::size_t n = x.size();
    gsl_multifit_nlinear_fdf fdf{};
    fdf.f = residuals;
    fdf.df = jacobian;
    fdf.n = n;
    fdf.p = PARAMETERS;
    fdf.params = &points;

    // Start values: centre at the highest count, sigma from the FWHM (2.355 gives 1), height above
    // the lowest count, background at the lowest count.
    const double lowest = *std::min_element(y.begin(), y.end());
    double start[PARAMETERS];
    start[CENTRE] = maximumAt;
    start[SIGMA] = fwhm / FWHM_PER_SIGMA;
    start[HEIGHT] = maximum - lowest;
    start[BACKGROUND] = lowest;
    gsl_vector_view p0 = gsl_vector_view_array(start, PARAMETERS);

    gsl_multifit_nlinear_parameters parameters = gsl_multifit_nlinear_default_parameters();
    gsl_multifit_nlinear_workspace* work =
        gsl_multifit_nlinear_alloc(gsl_multifit_nlinear_trust, &parameters, n, PARAMETERS);
    gsl_matrix* covariance = gsl_matrix_alloc(PARAMETERS, PARAMETERS);
    if (work == nullptr || covariance == nullptr) {
        gsl_multifit_nlinear_free(work);
        gsl_matrix_free(covariance);
        reason = "no memory for the fit";
        return false;
    }
    int info = 0;
    int status = gsl_multifit_nlinear_init(&p0.vector, &fdf, work);
    if (status == GSL_SUCCESS)
        status = gsl_multifit_nlinear_driver(200, 1e-10, 1e-10, 0, nullptr, nullptr, &info, work);
    double chi2 = 0;
    if (status == GSL_SUCCESS) {
        // chi2 is the sum of squared weighted residuals at the final parameters.
        gsl_blas_ddot(gsl_multifit_nlinear_residual(work), gsl_multifit_nlinear_residual(work), &chi2);
        status = gsl_multifit_nlinear_covar(gsl_multifit_nlinear_jac(work), 0.0, covariance);
    }
    const gsl_vector* best = gsl_multifit_nlinear_position(work);
    // n is at least MIN_POINTS, 5, so there is at least one degree of freedom.
    const double dof = static_cast<double>(n - PARAMETERS);
    chi2PerDof = chi2 / dof;
    // A fit worse than the counting errors allow widens its errors accordingly.
    const double scale = std::max(1.0, std::sqrt(chi2PerDof));
    // Same order as the enum, so width receives sigma here and is converted below.
    Estimate* targets[PARAMETERS] = {&centre, &width, &height, &background};
    for (int i = 0; i < PARAMETERS; ++i) {
        targets[i]->value = gsl_vector_get(best, static_cast<std::size_t>(i));
        targets[i]->error =
            scale * std::sqrt(gsl_matrix_get(covariance, static_cast<std::size_t>(i), static_cast<std::size_t>(i)));
    }
    // Freed before the status check so that every path after allocation frees both.
    gsl_multifit_nlinear_free(work);
    gsl_matrix_free(covariance);
    if (status != GSL_SUCCESS) {
        reason = std::string("the Gaussian fit did not converge: ") + gsl_strerror(status);
        return false;
    }
    // Sigma enters only as z squared, so its sign is free and is dropped; sigma 1 becomes a FWHM
    // of about 2.355.
    width.value = std::abs(width.value) * FWHM_PER_SIGMA;
    width.error *= FWHM_PER_SIGMA;
    bool finite = true;
    for (const Estimate* e : targets)
        finite = finite && std::isfinite(e->value) && std::isfinite(e->error);
    // A fit counts only with finite numbers, a height above four of its errors, a centre within
    // the scanned range and a positive width.
    if (!finite || height.value <= SIGNIFICANCE * height.error || centre.value < x.front() || centre.value > x.back() ||
        width.value <= 0) {
        reason = "the Gaussian fit finds no peak inside the scan";
        return false;
    }
    return true;
}

double ScanPeak::curve(double position) const
{
    // The width is stored as FWHM, so it is turned back into sigma.
    return background.value + height.value * gaussian(position, centre.value, width.value / FWHM_PER_SIGMA);
}

std::string ScanPeak::format(const Estimate& estimate)
{
    int decimals = 0;
    if (estimate.error > 0 && std::isfinite(estimate.error))
        decimals = std::clamp(1 - static_cast<int>(std::floor(std::log10(estimate.error))), 0, 6);
    return number(estimate.value, decimals) + " +/- " + number(estimate.error, decimals);
}
