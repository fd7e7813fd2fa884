// Entry point; the tool's driver lives in the core library so tests can use it.
int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    return 0;
}
