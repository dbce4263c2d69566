/*
 * Implements the message ring. The constructor links the preallocated nodes into a circle.
 * AddSystemInfo fills the load node and publishes it, and GetSystemInfo copies out the read node
 * and marks it free again.
 */
#include "uds/DiagSystemInfo.h"

#include "host/HostServices.h"

// std::atomic cannot be copied, so the status is loaded and stored explicitly. FNext is copied as
// it is, and GetSystemInfo clears it afterwards.
TInfoNode::TInfoNode(const TInfoNode& AOther)
    : FIndex(AOther.FIndex),
      FStatus(AOther.FStatus.load(std::memory_order_acquire)),
      FMessage(AOther.FMessage),
      FLevel(AOther.FLevel),
      FTimeStamp(AOther.FTimeStamp),
      FNext(AOther.FNext) {}

TInfoNode& TInfoNode::operator=(const TInfoNode& AOther) {
  if (this == &AOther) return *this;
  FIndex = AOther.FIndex;
  FStatus.store(AOther.FStatus.load(std::memory_order_acquire), std::memory_order_release);
  FMessage = AOther.FMessage;
  FLevel = AOther.FLevel;
  FTimeStamp = AOther.FTimeStamp;
  FNext = AOther.FNext;
  return *this;
}

TDiagSystemInfo::TDiagSystemInfo() : FNodes(std::make_unique<TInfoNode[]>(kNodeCount)) {
  for (int32_t i = 0; i < kNodeCount; ++i) {
    FNodes[i].FIndex = i;
    // Node i points to node (i + 1) mod kNodeCount, so node 999 links back to node 0 and the ring
    // has no end.
    FNodes[i].FNext = &FNodes[(i + 1) % kNodeCount];
  }
  FLoadNode = &FNodes[0];
  FReadNode = &FNodes[0];
}

bool TDiagSystemInfo::AddSystemInfo(const std::string& AText, int32_t ALevel) {
  std::lock_guard<std::mutex> writer(FWriterLock);
  // The load node is never published, so the reader does not touch it.
  TInfoNode* node = FLoadNode;
  node->FMessage = AText;
  node->FLevel = ALevel;
  node->FTimeStamp = GetTickCountMs();

  std::lock_guard<std::mutex> lock(FLock);
  // When both pointers sit on node 0, the ring is empty. After 999 publishes, the load node's
  // successor is the read node, so the next message is refused.
  if (node->FNext == FReadNode) return false;  // full: keep one node as the gap
  node->FStatus.store(INFO_NODE_READY, std::memory_order_release);
  FLoadNode = node->FNext;
  return true;
}

bool TDiagSystemInfo::GetSystemInfo(TInfoNode& ANode) {
  std::lock_guard<std::mutex> reader(FReaderLock);
  TInfoNode* node = FReadNode;
  // This acquire load pairs with the release store in AddSystemInfo, so the copied text, level and
  // time are complete.
  if (node->FStatus.load(std::memory_order_acquire) != INFO_NODE_READY) return false;
  ANode = *node;
  ANode.FNext = nullptr;
  node->FStatus.store(INFO_NODE_FREE, std::memory_order_release);

  std::lock_guard<std::mutex> lock(FLock);
  FReadNode = node->FNext;
  return true;
}
