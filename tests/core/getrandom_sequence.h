// A stand-in for the system's getrandom in the test programs that link it (and, built as a
// library of its own, in a program started with LD_PRELOAD): it gives a known sequence, so
// a test can tell in advance which random names a writer will draw.
//
// Once the sequence is started, the next 62 requests are each filled with one byte value
// repeated: 0 for the first, 1 for the second, ..., 61; every later request goes to the
// system again. A writer that spells each byte as one of 62 letters and digits therefore
// draws, in turn, names whose random part is one letter repeated, each letter once.
#pragma once

namespace vlxtest {

constexpr int kSequenceDraws = 62;

// Starts the sequence from its first value (again).
void startDrawSequence();

}  // namespace vlxtest
