/*
 * Entry point; all of the startup work happens in node::runMain.
 */
#include "node/startup.h"

int main(int argc, char** argv) { return node::runMain(argc, argv); }
