#pragma once

namespace morvane::test {

// The storage layout every buffer of this test run is pushed into, chosen by the
// environment variable MORVANE_TEST_STORAGE before the tests start: "tempfile" sets a
// temporary-file threshold of 0 (every buffer in a mapped temporary file), "fragments"
// refuses every single heap block (every buffer fragmented); anything else leaves the
// normal placement. The same tests then run unchanged on each layout, so every result
// must be byte for byte what the one-block layout gives.
enum class StorageMode { Normal, TempFile, Fragments };
StorageMode CurrentStorageMode();

}  // namespace morvane::test
