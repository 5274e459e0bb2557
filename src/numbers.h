// SPDX-License-Identifier: ISC
// Every number the program is given, in the one grammar.
#pragma once

const char *numbers_count(const char *text, unsigned long long most, unsigned long long &n);
const char *numbers_measure(const char *text, double &x);
bool numbers_whole_count(const char *text, unsigned long long most, unsigned long long &n);
bool numbers_whole_measure(const char *text, double &x);
