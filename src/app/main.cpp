#include "app/startup.h"
#include "platform/system.h"

// On Windows the arguments come from the wide command line, in UTF-8.
int main(int argc, char** argv) { return node::runMain(platform::programArgs(argc, argv)); }
