// A test agent: serves the principal of a credentials directory over the
// agent protocol. Built for tests only.
int main() { return 0; }
