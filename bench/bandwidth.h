#pragma once

// Single-core read bandwidth in bytes per second, measured by summing a
// buffer far larger than the last-level cache.
double measure_read_bandwidth();

// bandwidth.cpp also provides main(): it prints the bandwidth, then runs the
// registered benchmarks.
