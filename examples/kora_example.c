#include "kora/core/kora.h"
#include <stdio.h>
int main(void){printf("even_up %u\n", even_up(3));return 0;}
