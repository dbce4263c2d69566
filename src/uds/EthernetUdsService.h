// TEthernetUDSService: the UDS client over DoIP. Every request is one synchronous
// DoIP exchange on the client's own DoIP transport instance, which also handles
// P2, P2 extended and response-pending answers; the client adds the DoIP-only
// operations (entity address, bind address, logical addresses, connect, routing
// activation, disconnect).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "transport/DoipTransport.h"
#include "uds/UdsService.h"

class TEthernetUDSService : public TUDSServiceBase {
 public:
  explicit TEthernetUDSService(uint32_t AChannel);
  ~TEthernetUDSService() override;

  void PrepareDiagnostic() override {}
  void Shutdown() override;
  void SetMaxResponsePending(int32_t ACount) override;
  void SetResponsePendingTimeout(int32_t AMs) override;
  int32_t tp_set_is_valid(bool) override { return 0; }
  void SetLINSpecParameter(int32_t, int32_t, int32_t) override {}
  void tp_set_p2_timeout(int32_t ATimeMs) override;
  void tp_set_p2_extended(int32_t ATimeMs) override;
  void tp_set_s3_servertime(int32_t ATimeMs) override;
  void tp_set_s3_clienttime(int32_t ATimeMs) override;

  int32_t SetTCPDUTPara(const std::string& AIP, int32_t APort);
  int32_t SetTCPClientBindPara(const std::string& AIP, int32_t APort);
  int32_t SetUDPClientBindPara(const std::string& AIP, int32_t APort);
  int32_t SetIDPara(int32_t ATesterAddress, int32_t ADUTAddress, int32_t AFunctionalAddress);
  int32_t Connect();
  int32_t DisConnect();
  // Functional requests in the standard's form: from the tester address to this
  // functional target address (0 = from the functional tester address to the entity).
  int32_t SetFunctionalTargetAddress(int32_t AAddress);
  // Routing activation with the 4-byte OEM field (all zero); 0 when the entity
  // answered "Routing successfully activated" (0x10), 168 for any other code.
  int32_t Active_Routing(uint8_t AActivationType);
  // Response code of the last routing activation response, -1 when none came.
  int32_t LastRoutingActivationCode() const { return FLastActivationCode.load(); }

  uint32_t Channel() const { return FChannel; }
  int32_t TransportHandle() const { return FTransportHandle; }
  int32_t CreateResult() const { return FCreateResult; }

 protected:
  int32_t Exchange(bool AIsFunctional, const uint8_t* AReq, int32_t ALen, bool AHasResponse,
                   std::vector<uint8_t>& AResp, void* AAnalysisData) override;
  int32_t TesterPresentResult() const override { return uds_not_supported; }

 private:
  void OnTx(int32_t, int32_t, uint8_t, int32_t, int32_t, uint64_t, const uint8_t*, uint32_t,
            ISO_TP_RESAULT);
  void OnRx(int32_t, int32_t, uint8_t, int32_t, int32_t, uint64_t, const uint8_t*, uint32_t,
            ISO_TP_RESAULT);

  const uint32_t FChannel;
  int32_t FTransportHandle = -1;
  int32_t FCreateResult = 0;
  // Analysis pointer of the exchange in progress (exchanges are serialised).
  std::atomic<void*> FCurrentAnalysis{nullptr};
  std::vector<uint8_t> FResponseBuffer;  // guarded by FServiceLock
  std::atomic<int32_t> FLastActivationCode{-1};
  std::atomic<bool> FShutDown{false};
};
