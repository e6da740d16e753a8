#include "start/launcher.hpp"

int main() { start::launch(); }
