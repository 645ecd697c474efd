#pragma once

// Hidden visibility is the default everywhere; only the exported C interface
// is marked visible. The version script of libcorvane.so narrows it again to
// the interface's name patterns.
#define CVN_EXPORT __attribute__((visibility("default")))
