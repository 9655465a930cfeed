// The agent's entry point: everything happens in `run`.

#include "app/start.hpp"

int main() { ondrel::app::run(); }
