// The message ring a diagnostic module fills with its system messages and its
// windows drain: 1000 preallocated nodes, a load pointer where the next message
// is written and a read pointer where the next one is taken. A full ring drops
// messages instead of blocking the writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

constexpr uint8_t INFO_NODE_FREE = 0;
constexpr uint8_t INFO_NODE_READY = 2;

struct TInfoNode {
  int32_t FIndex = 0;
  // INFO_NODE_READY once published to the reader, INFO_NODE_FREE again after it
  // was taken. Its release/acquire pair hands the other fields over.
  std::atomic<uint8_t> FStatus{INFO_NODE_FREE};
  std::string FMessage;
  int32_t FLevel = 0;
  // Tick counter (ms) when the message was added.
  uint64_t FTimeStamp = 0;
  TInfoNode* FNext = nullptr;

  TInfoNode() = default;
  TInfoNode(const TInfoNode& AOther);
  TInfoNode& operator=(const TInfoNode& AOther);
};

class TDiagSystemInfo {
 public:
  static constexpr int32_t kNodeCount = 1000;

  TDiagSystemInfo();
  TDiagSystemInfo(const TDiagSystemInfo&) = delete;
  TDiagSystemInfo& operator=(const TDiagSystemInfo&) = delete;

  // Writes the message (text, level, now) into the load node and publishes it
  // unless the ring is full; then the node stays unpublished and the next
  // message overwrites it. Returns whether the message was published. At most
  // kNodeCount - 1 messages wait at once.
  bool AddSystemInfo(const std::string& AText, int32_t ALevel);

  // Takes the oldest published message into ANode (its FNext is null); false
  // when none is waiting.
  bool GetSystemInfo(TInfoNode& ANode);

 private:
  std::unique_ptr<TInfoNode[]> FNodes;
  // Serialises writers among themselves and readers among themselves, so any
  // number of threads may add and take; one writer and one reader never wait
  // for each other except for the pointer hand-over under FLock.
  std::mutex FWriterLock;
  std::mutex FReaderLock;
  std::mutex FLock;
  TInfoNode* FLoadNode = nullptr;  // written by writers under FWriterLock
  TInfoNode* FReadNode = nullptr;  // written under FReaderLock and FLock
};
