// lockerc: the tree watch's auxiliary program; the stand-in has nothing to do.
int main()
{
    return 0;
}
