/* A library that imports loader_fixture_dep's library. */
__declspec(dllimport) int corvel_fixture_dep_value(void);

__declspec(dllexport) int corvel_fixture_user_value(void) { return corvel_fixture_dep_value() + 1; }
