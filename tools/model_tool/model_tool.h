// The model tool as a function, so that tests run it in-process.
#ifndef TOOLS_MODEL_TOOL_MODEL_TOOL_H
#define TOOLS_MODEL_TOOL_MODEL_TOOL_H

// Parses the command line (see usage in model_tool.cpp), writes the model
// and its descriptor, and returns the process exit status.
int model_tool_run(int argc, char **argv);

#endif
