/* A program linked statically, as the board's deploy archive may ship them:
 * nothing can be preloaded into it. */
int main(void)
{
    return 0;
}
