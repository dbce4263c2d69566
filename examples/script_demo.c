/*
 * A diagnostic script written against the package's C script API only: create a
 * module, enter the programming session through the extended session, read the
 * VIN, unlock security level 1, download 4 KiB to 0x00010000 and delete the
 * module again. Every step is printed; the result is 0 when all succeeded.
 */
#include <stdint.h>
#include <stdio.h>

#include "fennick/fennick_api.h"

#define DOWNLOAD_ADDRESS 0x00010000u
#define DOWNLOAD_SIZE 4096u

/* Key for a seed of the simulated ECU: both levels of a pair use the odd one. */
static uint32_t compute_key(uint32_t seed, uint8_t level) {
  uint32_t s = (level & 1u) ? level : (uint8_t)(level - 1u);
  uint32_t x = seed ^ (0x9E3779B9u ^ (s * 0x01010101u));
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

/* Prints the step with its result; non-zero when the step succeeded. */
static int step(const char* name, int32_t result) {
  if (result == 0) {
    printf("%-40s ok\n", name);
  } else {
    printf("%-40s failed, result %d\n", name, (int)result);
  }
  return result == 0;
}

static int run(int32_t handle) {
  uint8_t vin[64];
  int32_t vin_size = (int32_t)sizeof(vin);
  uint8_t seed[16];
  int32_t seed_size = (int32_t)sizeof(seed);
  uint8_t key[4];
  static uint8_t image[DOWNLOAD_SIZE];
  uint32_t seed_value;
  uint32_t key_value;
  uint32_t i;

  if (!step("session control: extended (10 03)", lomdiag_can_session_control(handle, 0x03)) ||
      !step("session control: programming (10 02)", lomdiag_can_session_control(handle, 0x02))) {
    return 0;
  }

  if (!step("read data by identifier F190 (VIN)",
            lomdiag_can_read_data_by_identifier(handle, 0xF190, vin, &vin_size))) {
    return 0;
  }
  printf("  VIN: %.*s (%d bytes)\n", (int)vin_size, (const char*)vin, (int)vin_size);

  if (!step("security access: request seed level 1",
            lomdiag_can_security_access_request_seed(handle, 0x01, seed, &seed_size))) {
    return 0;
  }
  if (seed_size != 4) {
    printf("  expected a 4-byte seed, got %d bytes\n", (int)seed_size);
    return 0;
  }
  seed_value = ((uint32_t)seed[0] << 24) | ((uint32_t)seed[1] << 16) | ((uint32_t)seed[2] << 8) |
               (uint32_t)seed[3];
  key_value = compute_key(seed_value, 0x01);
  key[0] = (uint8_t)(key_value >> 24);
  key[1] = (uint8_t)(key_value >> 16);
  key[2] = (uint8_t)(key_value >> 8);
  key[3] = (uint8_t)key_value;
  printf("  seed %08X -> key %08X\n", (unsigned)seed_value, (unsigned)key_value);
  if (!step("security access: send key level 2",
            lomdiag_can_security_access_send_key(handle, 0x02, key, 4))) {
    return 0;
  }

  for (i = 0; i < DOWNLOAD_SIZE; ++i) image[i] = (uint8_t)(i * 7u + 1u);
  if (!step("request download 4 KiB at 0x00010000",
            lomdiag_can_request_download(handle, DOWNLOAD_ADDRESS, DOWNLOAD_SIZE)) ||
      !step("transfer data", lomdiag_can_transfer_data(handle, image, DOWNLOAD_SIZE, 0)) ||
      !step("request transfer exit", lomdiag_can_request_transfer_exit(handle))) {
    return 0;
  }
  return 1;
}

int script_demo_main(void) {
  int32_t handle = -1;
  int ok;
  if (!step("create module (CAN 7E0/7E8, functional 7DF)",
            lomdiag_can_create(&handle, 0, 0, 8, 0x7E0, 1, 0x7E8, 1, 0x7DF, 1))) {
    return 1;
  }
  printf("  module handle %d\n", (int)handle);
  /* A generous P2 keeps the demo steady on a busy machine. */
  ok = step("set P2 timeout 1000 ms", lomdiag_set_p2_timeout(handle, 1000)) && run(handle);
  if (!step("delete module", lomdiag_can_delete(handle))) ok = 0;
  printf("%s\n", ok ? "script demo passed" : "script demo FAILED");
  return ok ? 0 : 1;
}
