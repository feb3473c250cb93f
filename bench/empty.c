// SPDX-License-Identifier: ISC
/* The floor: the cost of starting and ending any process. */
int main(void)
{
	return 0;
}
