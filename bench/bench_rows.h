// SPDX-License-Identifier: MIT
// bench_rows.h - the rows of wire_bench's table, shared by the files of the bench.
#ifndef BENCH_ROWS_H
#define BENCH_ROWS_H

#include <string>

namespace wirebench {

// One row: a program's figure beside the reference's (-1 where there is none).
struct Row {
    std::string measure;
    std::string program;
    double figure;
    double reference;
    std::string unit;
    std::string note;
};

// Adds a row to the table printed at the end.
void AddRow(const Row &row);

// value with digits after the point, none for a whole number.
std::string Fixed(double value, int digits);

} // namespace wirebench

#endif
