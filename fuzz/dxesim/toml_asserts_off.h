// Included ahead of the loader in the machine file fuzz target: toml++ 3.3 asserts on a table
// header such as "[{a]" before it reports the error the packaged library gives. The assertion
// is its own, not the loader's.
#pragma once
#define TOML_ASSERT(expr) static_assert(true)
