// Process start-up of the controller runtime.
int main() { return 0; }
