/*
 * Prints one line, "hello" plus the newline puts adds, and returns 0.
 */
#include <cstdio>

int main() { std::puts("hello"); }
