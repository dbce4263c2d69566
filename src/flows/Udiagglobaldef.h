// Enumerations shared by flow steps, the flow file and the flow executor. They are
// stored in the flow file as their ordinal numbers.
#pragma once

#include <cstdint>

#include "services/ServiceCom.h"  // EADDRESSIDTYPE, the addressing of a step's requests

// Run state of a step and of the executor.
enum ENUM_RESULT : uint8_t {
  ENUM_IDLE = 0,
  ENUM_PREPARE = 1,
  ENUM_EXCUTING = 2,
  ENUM_SUCCESS = 3,
  ENUM_FAILED = 4,
  ENUM_SUCCESS_EXIT = 5,
  ENUM_FAILED_EXIT = 6,
  ENUM_WAIT_NEXT_STEP = 7,
};

enum TBusType : int32_t { BUS_CAN = 0, BUS_CANFD = 1, BUS_LIN = 2, BUS_DOIP = 3 };

// Command type of a step.
enum ECMDType : uint8_t {
  ENUM_CMD_SINGLE = 0,
  ENUM_CMD_SELECT_FROM_CONFIG = 1,
  ENUM_CMD_SEED_AND_KEY = 2,
  ENUM_CMD_TESETER_PRESENT = 3,
  ENUM_CMD_DOWNLOAD_FILE = 4,
  ENUM_CMD_ROUTINECONTROL = 5,
  ENUM_CMD_NUMBER = 6,  // count, never stored
};
