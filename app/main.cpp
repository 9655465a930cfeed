// The agent's entry point: everything happens in `run`.

#include "app/run.hpp"

int main() { ondrel::app::run(); }
