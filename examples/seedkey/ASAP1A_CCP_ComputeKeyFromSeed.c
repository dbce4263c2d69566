  /* Key of the simulated ECU (ecusim) for security level 01.
     Seed and key are 4 bytes, most significant byte first.
     The result is a boolean: 1 when the key was computed. */
  if (sizeSeed < 4 || maxSizeKey < 4) return 0;
  u32 seed = ((u32)ipSeed[0] << 24) | ((u32)ipSeed[1] << 16) |
             ((u32)ipSeed[2] << 8) | (u32)ipSeed[3];
  u32 x = seed ^ 0x9F3678B8u; /* 0x9E3779B9 ^ (0x01 * 0x01010101) */
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  opKey[0] = (u8)(x >> 24);
  opKey[1] = (u8)(x >> 16);
  opKey[2] = (u8)(x >> 8);
  opKey[3] = (u8)x;
  *opSizeKey = 4;
  return 1;
