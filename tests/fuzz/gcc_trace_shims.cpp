// g++'s comparison tracing also reports floating-point comparisons, which libFuzzer's runtime does
// not take; these empty hooks let the instrumented build link.

extern "C" {
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
