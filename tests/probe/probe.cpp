// Returns a known exit code so the test script can prove that Wine really
// runs our 32-bit exes (a missing wine32 makes `wine` exit 0 without running).
int main() { return 42; }
