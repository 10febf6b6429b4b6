// Standard output for the tick loop's lines, on Linux. std::cout is given a
// buffer of this project's own as the process starts, which hands each
// flushed line to write(2) at once; through the C library's stdio (its
// stream, its lock, its flush) a line reached a reader 6 us later
// (docs/performance.md).
#pragma once

// Runs the insertion of a value and a line end into a stream that keeps
// nothing, so that the code and data of the line's path are in this core's
// caches when the second changes: cold, the first line after a second of
// reading the clock took 3 us longer. The clock calls it just before each
// change of second.
void prepare_line();
