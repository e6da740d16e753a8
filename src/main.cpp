#include "lib.hpp"

int main() { lib::run(); }
