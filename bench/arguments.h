#pragma once

// Checks of korvel_bench's arguments, worded for people. Each returns what is
// wrong with `text`, or an empty string when it is acceptable.

#include <cstdint>
#include <string>

// A whole number from `min` to `max`, digits only.
std::string checkWholeNumber(const std::string& text, std::uint64_t min, std::uint64_t max);
// A finite real number of at least `min` (> 0); `unit` names it in the message.
std::string checkPositive(const std::string& text, double min, const std::string& unit);

// The largest box count a run can index: pairs hold 32-bit box indices.
constexpr std::uint64_t maxBoxes = 0xffffffffu;
// Heap the harness itself needs per box (the boxes, the reference's grid and
// pair lists), before any method's structure.
constexpr double harnessBytesPerBox = 64;

// What stops a run of n boxes on a machine that lets it use `usableBytes`, or empty.
std::string checkBoxesFit(std::uint64_t n, double usableBytes);
// What is wrong with a memory budget of `megabytes` there, or empty.
std::string checkMemoryBudget(double megabytes, double usableBytes);

// A byte count for people: 812 MB, 6.4 GB, 1.2 TB.
std::string humanBytes(double bytes);
