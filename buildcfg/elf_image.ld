/* The linux-x64 launcher image: one more read-only PT_LOAD segment, last in
   memory and in the file, which the packer grows to hold the strings of the
   build configuration and the attached data (buildcfg/image_config.h).  The
   linker gives it its own program header, so the packer never has to make
   room in the program header table.  It starts with 16 zero bytes. */
SECTIONS
{
  .satchel ALIGN(CONSTANT(MAXPAGESIZE)) : { KEEP(*(.satchel)) }
}
INSERT AFTER .bss;
