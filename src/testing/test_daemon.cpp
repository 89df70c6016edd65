// Placeholder; replaced by the background engine for the bridge's tests.
int main() { return 0; }
