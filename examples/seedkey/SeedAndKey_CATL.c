  /* Key of the simulated ECU (ecusim) for any security level.
     Seed and key are 4 bytes, most significant byte first. */
  u8* seedBytes = (u8*)ASeed;
  u8* key = (u8*)AKey;
  u32 seed = ((u32)seedBytes[0] << 24) | ((u32)seedBytes[1] << 16) |
             ((u32)seedBytes[2] << 8) | (u32)seedBytes[3];
  u32 level = ALevel & 0xFFu;
  u32 s = (level & 1u) ? level : ((level - 1u) & 0xFFu); /* both levels of a pair */
  u32 x = seed ^ (0x9E3779B9u ^ (s * 0x01010101u));
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  key[0] = (u8)(x >> 24);
  key[1] = (u8)(x >> 16);
  key[2] = (u8)(x >> 8);
  key[3] = (u8)x;
  *AKeyArraySize = 4;
  return 0;
