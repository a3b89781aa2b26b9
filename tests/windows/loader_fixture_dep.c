/* A library that another one needs (the loader tests load the other one
   with and without this one beside it). */
__declspec(dllexport) int corvel_fixture_dep_value(void) { return 41; }
