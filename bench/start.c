// SPDX-License-Identifier: ISC
/* The process limit: no C library at all, only the exit.  Built with
 * -nostdlib for x86-64, where exit_group is system call 231. */
void _start(void)
{
	__asm__ volatile("mov $231, %eax\n\txor %edi, %edi\n\tsyscall");
}
