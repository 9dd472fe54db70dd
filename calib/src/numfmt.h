// Number-to-text helpers shared by the calibration texts: shortest round-trip decimals and fixed
// decimals that print non-finite values the way the operator texts expect.
#pragma once

#include <string>

namespace orx::calib::numfmt {

// Shortest decimal that reads back to the same double, never in exponent form; 40.0 prints "40".
std::string shortest(double v);
// Fixed notation with `decimals` digits after the point; NaN prints "NaN", infinities "inf"/"-inf".
std::string fixed(double v, int decimals);

}  // namespace orx::calib::numfmt
