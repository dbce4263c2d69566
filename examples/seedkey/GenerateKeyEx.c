  /* Key of the simulated ECU (ecusim) for any security level.
     Seed and key are 4 bytes, most significant byte first. */
  if (iSeedArraySize < 4 || iMaxKeyArraySize < 4) return 1;
  u32 seed = ((u32)ipSeedArray[0] << 24) | ((u32)ipSeedArray[1] << 16) |
             ((u32)ipSeedArray[2] << 8) | (u32)ipSeedArray[3];
  u32 level = iSecurityLevel & 0xFFu;
  u32 s = (level & 1u) ? level : ((level - 1u) & 0xFFu); /* both levels of a pair */
  u32 x = seed ^ (0x9E3779B9u ^ (s * 0x01010101u));
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  iopKeyArray[0] = (u8)(x >> 24);
  iopKeyArray[1] = (u8)(x >> 16);
  iopKeyArray[2] = (u8)(x >> 8);
  iopKeyArray[3] = (u8)x;
  *oActualKeyArraySize = 4;
  return 0;
