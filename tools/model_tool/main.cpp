/*
 * Passes the command line to model_tool_run and returns its exit code.
 */
#include "model_tool.h"

int main(int argc, char **argv) { return model_tool_run(argc, argv); }
