  /* Key of the simulated ECU (ecusim) for security level 01.
     Seed and key are 4 bytes, most significant byte first. */
  u8* seedBytes = (u8*)ASeed;
  u8* key = (u8*)AKey;
  u32 seed = ((u32)seedBytes[0] << 24) | ((u32)seedBytes[1] << 16) |
             ((u32)seedBytes[2] << 8) | (u32)seedBytes[3];
  u32 x = seed ^ 0x9F3678B8u; /* 0x9E3779B9 ^ (0x01 * 0x01010101) */
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  key[0] = (u8)(x >> 24);
  key[1] = (u8)(x >> 16);
  key[2] = (u8)(x >> 8);
  key[3] = (u8)x;
  return 0;
