#include "app/window.hpp"

int main() { kvib::run(); }
