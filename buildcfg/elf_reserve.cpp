// elf_reserve.cpp: the contents of the linux-x64 image's .satchel section
// (elf_image.ld) until the packer replaces them.
__attribute__((section(".satchel"), used, aligned(16))) const unsigned char satchel_reserve[16] = {};
