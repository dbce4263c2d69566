  /* Key of the simulated ECU (ecusim) for security level 01.
     ASeed holds the first four seed bytes read least significant byte first;
     the ECU sends its seed most significant byte first, so swap it. */
  u32 seed = (ASeed >> 24) | ((ASeed >> 8) & 0xFF00u) | ((ASeed << 8) & 0xFF0000u) | (ASeed << 24);
  u32 x = seed ^ 0x9F3678B8u; /* 0x9E3779B9 ^ (0x01 * 0x01010101) */
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  u8* key = (u8*)AKey; /* sent as stored: most significant byte first */
  key[0] = (u8)(x >> 24);
  key[1] = (u8)(x >> 16);
  key[2] = (u8)(x >> 8);
  key[3] = (u8)x;
  return 0;
