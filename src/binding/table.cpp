// The one function table. A function is one row: its pattern, name, text
// signature, docstring and library functions; everything else is derived.

#include "table.hpp"

#include <array>
#include <memory>

#include "algo/averages.hpp"
#include "algo/categories.hpp"
#include "algo/covariance.hpp"
#include "algo/cross_section.hpp"
#include "algo/crossings.hpp"
#include "algo/drawdown.hpp"
#include "algo/elementwise.hpp"
#include "algo/extremes.hpp"
#include "algo/metrics.hpp"
#include "algo/moments.hpp"
#include "algo/prices.hpp"
#include "algo/rank.hpp"
#include "algo/regression.hpp"
#include "algo/series.hpp"
#include "algo/signals.hpp"
#include "algo/sums.hpp"
#include "algo/variance.hpp"
#include "args.hpp"

namespace quorbel::binding {

namespace {

using algo::Context;
using P = PatternId;

// Each row expands to function<P::pattern, algo::ta_name<double>, algo::ta_name<float>>("name",
// signature, doc): the pattern token is pasted after P::, the name is both stringized as the
// Python name and pasted after ta_ to pick the library template, and its double and float
// instantiations fill the f64 and f32 slots. For example, ROW(A, ma, ...) gives function<P::A,
// algo::ta_ma<double>, algo::ta_ma<float>>("ma", ...).
#define ROW(pattern, name, signature, doc) \
  function<P::pattern, algo::ta_##name<double>, algo::ta_##name<float>>(#name, signature, doc)
// A function with one library function whatever the width (boolean results).
#define ROW_ONE(pattern, name, signature, doc) function<P::pattern, algo::ta_##name, nullptr>(#name, signature, doc)

// Row i is served by entry<i>, registered[i] and defs[i], so the order of rows is the order of
// table(). A new row needs nothing else, because kCount and every array below are sized from this
// one.
constexpr Function kFunctions[] = {
    // moving averages
    ROW(A, ma, "(r, input, periods)", "Simple Moving Average, also known as arithmetic moving average"),
    ROW(D, ma_v, "(r, input, periods)", "Simple Moving Average with variable periods"),
    ROW(A, lwma, "(r, input, periods)", "Linear Weighted Moving Average"),
    ROW(D, lwma_v, "(r, input, periods)", "Linear Weighted Moving Average with variable periods"),
    ROW(A, ema, "(r, input, periods)",
        "Exponential Moving Average (variant of EMA)\n\nalpha = 2 / (n + 1)\n\n"
        "https://en.wikipedia.org/wiki/Moving_average#Exponential_moving_average\n"),
    ROW(D, ema_v, "(r, input, periods)", "Exponential Moving Average with variable periods"),
    ROW(A, sma, "(r, input, n, m)", "Exponential Moving Average (variant of well-known EMA) weight = m / n"),
    ROW(D, sma_v, "(r, input, ns, m)",
        "Exponential Moving Average (variant of well-known EMA) weight = m / n with variable periods"),
    ROW(A, dma, "(r, input, weight)", "Exponential Moving Average"),
    ROW(C, dma_v, "(r, input, weight)", "Exponential Moving Average with variable weight"),
    ROW(A, weighted_delay, "(r, input, periods)", "Calculate weighted delay (exponentially weighted lag)"),
    // window sums and products
    ROW(A, sum, "(r, input, periods)", "Calculate sum of values in preceding `periods` window"),
    ROW(H, sumif, "(r, input, condition, periods)",
        "Calculate sum of values in preceding `periods` window where `condition` is true"),
    ROW(A, product, "(r, input, periods)", "Calculate product of values in preceding `periods` window"),
    ROW(A, sumbars, "(r, input, amount)",
        "Calculate number of periods (bars) backwards until the sum of values is greater than or equal to "
        "`amount`"),
    // window extremes
    ROW(A, hhv, "(r, input, periods)", "Find highest value in a preceding `periods` window"),
    ROW(A, llv, "(r, input, periods)", "Find lowest value in a preceding `periods` window"),
    ROW(A, hhvbars, "(r, input, periods)",
        "The number of periods that have passed since the array reached its `periods` period high"),
    ROW(A, llvbars, "(r, input, periods)",
        "The number of periods that have passed since the array reached its periods period low"),
    ROW(D, hhv_v, "(r, input, periods)", "Find highest value in a preceding variable `periods` window"),
    ROW(D, llv_v, "(r, input, periods)", "Find lowest value in a preceding variable `periods` window"),
    ROW(D, hhvbars_v, "(r, input, periods)",
        "The number of periods that have passed since the array reached its variable `periods` period high"),
    ROW(D, llvbars_v, "(r, input, periods)",
        "The number of periods that have passed since the array reached its variable `periods` period low"),
    ROW(A, min_max_diff, "(r, input, periods)", "Calculate rolling min-max difference (range) over a moving window"),
    ROW(A, max_drawdown, "(r, input, periods)", "Rolling Maximum Drawdown."),
    // variance, standard deviation and z-score
    ROW(A, var, "(r, input, periods)", "Calculate Variance over a moving window"),
    ROW(A, stddev, "(r, input, periods)", "Calculate Standard Deviation over a moving window"),
    ROW(A, zscore, "(r, input, periods)", "Calculate rolling Z-Score over a moving window"),
    // two-series covariance, correlation and regression
    ROW(C, cov, "(r, x, y, periods)", "Calculate Covariance over a moving window"),
    ROW(C, corr2, "(r, x, y, periods)", "Calculate two series correlation over a moving window"),
    ROW(C, regbeta, "(r, y, x, periods)", "Calculate Regression Coefficient (Beta) of Y on X over a moving window"),
    ROW(C, regresi, "(r, y, x, periods)", "Calculate Regression Residual of Y on X over a moving window"),
    // regression on time
    ROW(A, slope, "(r, input, periods)", "Linear Regression Slope"),
    ROW(A, intercept, "(r, input, periods)", "Linear Regression Intercept"),
    ROW(A, corr, "(r, input, periods)", "Time Series Correlation in moving window on self"),
    // higher moments and entropy
    ROW(A, skewness, "(r, input, periods)", "Calculate rolling sample Skewness over a moving window"),
    ROW(A, kurtosis, "(r, input, periods)", "Calculate rolling sample excess Kurtosis over a moving window"),
    ROW(A, moment, "(r, input, periods, k)", "Calculate rolling k-th central moment over a moving window"),
    ROW(A, entropy, "(r, input, periods, bins)", "Calculate rolling Shannon entropy over a moving window"),
    // benchmark metrics
    ROW(C, beta, "(r, input, benchmark, periods)", "Rolling Beta coefficient of asset returns against benchmark returns."),
    ROW(C, alpha, "(r, input, benchmark, periods)", "Rolling Jensen's Alpha of asset returns against benchmark returns."),
    ROW(A, sharpe, "(r, input, periods)", "Rolling Sharpe Ratio of returns."),
    // shifts and bar counters
    ROW(A, ref, "(r, input, periods)", "Right shift input array by `periods`, r[i] = input[i - periods]"),
    ROW(D, ref_v, "(r, input, periods)",
        "Right shift input array by variable `periods`, r[i] = input[i - periods[i]]"),
    ROW(A2, barslast, "(r, input)", "Calculate number of bars since last condition true"),
    ROW(A2, barssince, "(r, input)", "Calculate number of bars since first condition true"),
    ROW(A2, last, "(r, condition)", "Count consecutive periods where condition is true up to the current bar"),
    // boolean windows and counts
    ROW_ONE(B, all, "(r, condition, periods)",
            "Check if condition is always true within moving window of `periods` (or cumulative if `periods` is 0)"),
    ROW_ONE(B, any, "(r, condition, periods)",
            "Check if condition is true at least once within moving window of `periods` (or cumulative if "
            "`periods` is 0)"),
    ROW(A2, count, "(r, input, periods)",
        "Calculate number of periods where condition is true in passed `periods` window"),
    ROW(E, count_v, "(r, input, periods)",
        "Calculate number of periods where condition is true in passed variable `periods` window"),
    ROW_ONE(B, backset, "(r, condition, periods)",
            "If condition is true, set current position and previous `periods - 1` periods (total `periods` bars) "
            "to true"),
    ROW_ONE(B, filter, "(r, condition, periods)",
            "Filter consecutive signals: once condition is true, set subsequent `periods` periods to false"),
    // crossings (64-bit series only)
    ROW_ONE(G, cross, "(r, a, b)", "For 2 arrays A and B, return true if A[i-1] < B[i-1] and A[i] >= B[i]"),
    ROW_ONE(G, rcross, "(r, a, b)", "For 2 arrays A and B, return true if A[i-1] > B[i-1] and A[i] <= B[i]"),
    ROW_ONE(G, longcross, "(r, a, b, n)",
            "For 2 arrays A and B, return true if previous N periods A < B, Current A >= B"),
    ROW_ONE(G, rlongcross, "(r, a, b, n)",
            "For 2 arrays A and B, return true if previous N periods A > B, Current A <= B"),
    // element-wise selection, scans and gap filling
    ROW(F, where, "(r, condition, a, b)", "Choose elements from a or b depending on condition"),
    ROW(A, abs, "(r, input)", "Calculate absolute value of input elements"),
    ROW(C, min, "(r, a, b)", "Calculate element-wise minimum of two arrays"),
    ROW(C, max, "(r, a, b)", "Calculate element-wise maximum of two arrays"),
    ROW(H, scan_add, "(r, input, condition)",
        "Conditional cumulative add: r[t] = r[t-1] + (cond[t] ? input[t] : 0)"),
    ROW(H, scan_mul, "(r, input, condition)",
        "Conditional cumulative multiply: r[t] = r[t-1] * (cond[t] ? input[t] : 1)"),
    ROW(A, backfill, "(r, input)", "Forward-fill NaN values with the last valid observation"),
    ROW(A, count_nans, "(r, input, periods)", "Count number of NaN values in a rolling window"),
    // rolling rank and quantile
    ROW(A, rank, "(r, input, periods)", "Calculate rank in a sliding window with size `periods`"),
    ROW(A, quantile, "(r, input, periods, q)", "Calculate rolling quantile over a moving window"),
    // price adjustment and returns
    ROW(Split, bw_split, "(r, price, dividend, transfer_shares, right_shares, right_price)",
        "Backward split and dividend adjustment"),
    ROW(Split, fw_split, "(r, price, dividend, transfer_shares, right_shares, right_price)",
        "Forward split and dividend adjustment"),
    ROW(Split, bw_split_factor, "(r, price, dividend, transfer_shares, right_shares, right_price)",
        "Backward split factor calculation"),
    ROW(Split, fw_split_factor, "(r, price, dividend, transfer_shares, right_shares, right_price)",
        "Forward split factor calculation"),
    ROW(Fret, fret, "(r, open, close, is_calc, delay, periods)", "Future Return"),
    // across the groups of each time step
    ROW(A, cc_rank, "(r, input)",
        "Calculate rank percentage cross group dimension, the ctx.groups() is the number of groups"),
    ROW(A, cc_zscore, "(r, input)", "Calculate cross-sectional Z-Score across groups at each time step"),
    ROW(A, bins, "(r, input, bins)",
        "Discretize the input into n bins, the ctx.groups() is the number of groups"),
    ROW(C, group_rank, "(r, category, input)",
        "Calculate rank percentage within each category group at each time step"),
    ROW(C, group_zscore, "(r, category, input)", "Calculate Z-Score within each category group at each time step"),
    ROW(C, neutralize, "(r, category, input)", "Neutralize the effect of a categorical variable on a numeric variable"),
};

#undef ROW
#undef ROW_ONE

// Sizes registered, defs, the entry-pointer array and build's output, and bounds the index
// sequence that instantiates entry<0> to entry<kCount - 1>.
constexpr std::size_t kCount = std::size(kFunctions);

// Filled by build, not at compile time, because the parsed parameter names and the docstring are
// built strings. It must live as long as the module: entry<I> reads registered[I] on every call,
// and defs[i] points at the docstring held here.
Registered registered[kCount];
// Static, since Python keeps pointers to these method records and to their name and doc strings
// for as long as the functions exist.
PyMethodDef defs[kCount];

// One distinct C function per row: a fast-call function is given only its module object (ignored
// here) and the arguments, so the row index is baked in as a template argument to reach
// registered[I].
template <std::size_t I>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call(registered[I], args, nargs, kwnames);
}

// Expands the index pack into the kCount pointers &entry<0>, &entry<1>, ... in row order, all
// known at compile time.
template <std::size_t... I>
constexpr std::array<_PyCFunctionFastWithKeywords, kCount> entries(std::index_sequence<I...>) {
  return {&entry<I>...};
}

// Fills registered, defs and out in the same order, so out[i] links row i's call record with its
// method record. It is meant to run once, through the static in table(); running it again would
// rebuild registered[i].doc and leave the earlier defs[i] pointing at a freed buffer.
Entry* build() {
  // Computed at compile time, so fns[i] is &entry<i>.
  static constexpr auto fns = entries(std::make_index_sequence<kCount>{});
  static Entry out[kCount];
  for (std::size_t i = 0; i < kCount; ++i) {
    const Function& f = kFunctions[i];
    // The names parsed from the signature are what call binds positional and keyword arguments
    // against: arrays first, then scalars. The doc follows CPython's "name(signature)\n--\n\n"
    // convention, so inspect reads the signature from it; for ma this yields "ma(r, input,
    // periods)\n--\n\nSimple Moving Average...".
    registered[i] = {&f, parse_parameters(f.signature),
                     std::string(f.name) + f.signature + "\n--\n\n" + f.doc};
    // A fast-call-with-keywords function does not have PyCFunction's type, so it is stored as one;
    // going through the generic void (*)() keeps GCC from warning about an incompatible function
    // cast. METH_FASTCALL | METH_KEYWORDS tells CPython to call it with its real signature. ml_doc
    // points into registered[i].doc, which must not change afterwards.
    defs[i] = {f.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fns[i])),
               METH_FASTCALL | METH_KEYWORDS, registered[i].doc.c_str()};
    // Both pointers are into static arrays, so callers may keep them.
    out[i] = {&registered[i], &defs[i]};
  }
  return out;
}

}  // namespace

// The first call builds the table, and a C++ function-local static makes that happen once even if
// several threads ask at the same time. Every call returns the same kCount entries in row order.
std::span<const Entry> table() {
  static Entry* entries = build();
  return {entries, kCount};
}

}  // namespace quorbel::binding
