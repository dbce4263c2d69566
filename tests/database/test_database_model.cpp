// The database model end to end on a small hand-written database: loading,
// inheritance and links, and requests / responses built and decoded through
// structures, tables, multiplexers, repeated fields and length keys.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "database/DBDiagService.h"
#include "database/DiagDatabase.h"
#include "database/SmallDb.h"
#include "host/Ulomformatdef.h"
#include "support/HostFixture.h"

namespace {

// Turns spaced hex text into bytes, so "22 F1 90" becomes {0x22, 0xF1, 0x90}; the decode tests and
// the step tables are written in this form.
std::vector<uint8_t> Hex(std::string AText) {
  std::vector<uint8_t> v;
  HexStringToDataArray(AText, v, false);
  return v;
}
// Formats bytes as hex text and passes it through TrimText, so it can be compared with
// expectations written as "22 F1 90".
std::string HexOf(const std::vector<uint8_t>& AData) {
  return TrimText(ByteBuffer2Hex(AData.data(), static_cast<int32_t>(AData.size()), false));
}

// Every test gets a newly parsed copy of the small database, its own value store and its own log
// scope. Values set through one service are therefore never seen by another test.
class SmallDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A failed parse stops the test here, before any layer lookup could dereference a missing
    // layer. FValues is handed to the parse, and the parameters then read and write their values
    // in it.
    ASSERT_TRUE(FDb.ParseJsonText(kSmallDbJson, &FValues, error, &FSynced)) << error;
  }

  // Searches protocols, then functional groups, then base variants, then ECU variants, and returns
  // the first layer whose FID matches. It returns nullptr if no layer matches.
  TDiagServicePackage* Layer(const std::string& AId) {
    auto& c = FDb.FDiagLayerContainer;
    for (auto* list : {&c.FProtocols, &c.FFunctionalGroups, &c.FBaseVariants, &c.FECUVariants})
      for (TDiagServicePackage& p : *list)
        if (p.FID == AId) return &p;
    return nullptr;
  }

  // A missing layer or service is recorded as a non-fatal failure and an uninitialised service is
  // returned. The test then fails on its later expectations instead of crashing on a null pointer.
  TDBDiagService Service(const std::string& ALayer, const std::string& AService) {
    TDBDiagService s;
    TDiagServicePackage* l = Layer(ALayer);
    EXPECT_NE(l, nullptr) << ALayer;
    const TDiagService* d = l ? l->FindService(AService) : nullptr;
    EXPECT_NE(d, nullptr) << AService;
    if (d) s.IniFromDiagService(*d);
    return s;
  }

  // Sets the request parameter with this short name (the first one, in the
  // editor's order) and returns its value key.
  std::string Set(TDBDiagService& AService, const std::string& AShortName,
                  const std::string& AValue) {
    // The request view flattens the request into editable items, each paired with the value key it
    // is stored under.
    std::vector<TDBParamItem> items;
    AService.PrepareRequestView(items);
    for (TDBParamItem& i : items)
      if (i.FPara->FShortName == AShortName) {
        // The value goes into the store through the parameter under the item's key. Member values
        // of multiplexers and repeated fields are stored under "member__" plus this key, which is
        // why the key is returned.
        i.FPara->SetValue(i.FKey, AValue);
        return i.FKey;
      }
    ADD_FAILURE() << "no request parameter " << AShortName;
    return "";
  }

  // A failed build is reported together with everything logged so far, because the reason is often
  // only in the log.
  std::string Build(TDBDiagService& AService) {
    std::vector<uint8_t> data;
    EXPECT_TRUE(AService.GetRequestDataArray(data)) << FLog.AllLines();
    return HexOf(data);
  }

  // AExpectOk lets a test assert that a decode fails. The nodes are returned either way, so the
  // partial tree of a failed decode can still be checked.
  std::vector<TSignalNode> Decode(TDBDiagService& AService, bool AIsRequest,
                                  const std::string& AHex, bool AExpectOk = true) {
    std::vector<TSignalNode> nodes;
    const std::vector<uint8_t> data = Hex(AHex);
    EXPECT_EQ(AService.ParserDataArray(AIsRequest, data.data(), static_cast<uint32_t>(data.size()),
                                       nodes),
              AExpectOk)
        << AHex << "\n"
        << FLog.AllLines();
    return nodes;
  }

  // Collects the host's log lines for the whole test, so that Logged() can find messages written
  // while the database was loaded in SetUp.
  testsupport::HostScope FLog;
  TPdxDataValue FValues;
  TOdx FDb;
  // Starts true, so the first test's EXPECT_FALSE proves that the parse itself cleared it.
  bool FSynced = true;
};

TEST_F(SmallDatabase, LoadsLayersInheritanceAndLinks) {
  // The one dangling reference of the file (S_Broken) is reported, not fatal.
  EXPECT_FALSE(FSynced);
  // The message names both the document and the id of the reference, so a maintainer can find it
  // in the file.
  EXPECT_TRUE(FLog.Logged("Can not find request with DocRef: EV_Seat_V2 IdRef:RQ_Missing"));
  TDiagServicePackage* door = Layer("BV_Door");
  TDiagServicePackage* seat = Layer("BV_Seat");
  TDiagServicePackage* v2 = Layer("EV_Seat_V2");
  ASSERT_TRUE(door && seat && v2);
  // Only the three variant layers are listed. The index runs over this list, so 2 is "Seat ECU v2"
  // and 3 is past the end.
  EXPECT_EQ(FDb.GetDiagVariantList(),
            (std::vector<std::string>{"Door ECU", "Seat ECU", "Seat ECU v2"}));
  EXPECT_EQ(FDb.GetDiagVariant(2), v2);
  EXPECT_EQ(FDb.GetDiagVariant(3), nullptr);

  // Parents follow the parent references: the ECU variant inherits from the
  // second base variant, not from the first.
  EXPECT_EQ(door->FParent, Layer("FG_Body"));
  // v2 takes BV_Seat as its parent although BV_Door comes first, so the parent comes from the
  // reference and not from list order.
  EXPECT_EQ(v2->FParent, seat);
  EXPECT_EQ(Layer("FG_Body")->FParent, Layer("PR_UDS"));
  // Dictionaries: shared data first, own last.
  ASSERT_EQ(v2->FDynamicDataDictionaryRefs.size(), 5u);
  EXPECT_EQ(v2->FDynamicDataDictionaryRefs.front().FDocRef, "SD_Common");
  EXPECT_EQ(v2->FDynamicDataDictionaryRefs.back().FDocRef, "EV_Seat_V2");

  // Prints each resolved service as FID and reference state in resolved order. Inherited and own
  // services are then compared as one string.
  auto states = [](const TDiagServicePackage* L) {
    std::string s;
    for (const TDiagServiceRef& r : L->FRealDiagComms)
      s += r.FDiagService->FID + ":" + std::to_string(r.FRefState) + " ";
    return s;
  };
  // The overridden service is listed once, as overwritten, with the own definition.
  EXPECT_EQ(states(door),
            "S_ReadVIN:1 S_Reset:2 S_WriteTable:0 S_Routine:0 S_WritePairs:0 S_WriteWords:0 "
            "S_WriteLen:0 S_Struct:0 S_ReadDtc:0 ");
  // The overridden entry points at the door's own definition, not at the parent's copy.
  EXPECT_EQ(door->FRealDiagComms[0].FDiagService, &door->FDiagComms[0]);
  EXPECT_EQ(states(seat), "S_ReadVIN:2 S_Reset:2 S_ReadSeat:0 ");
  EXPECT_EQ(states(v2), "S_ReadVIN:2 S_Reset:2 S_ReadSeat:1 S_Broken:0 ");
  // S_Broken stays in the list, but its request pointer stays null because its request reference
  // dangles.
  EXPECT_EQ(v2->FDiagComms[1].FRequest, nullptr);

  // A request reference without a document resolves in the referring layer.
  EXPECT_EQ(door->FDiagComms[0].FRequest, &door->FRequests[0]);
  EXPECT_EQ(door->FDiagComms[0].FServiceID, 0x22);
  // Negative responses are resolved in the functional group that defines them, not copied into the
  // door layer.
  EXPECT_EQ(door->FDiagComms[0].FNegResponses.at(0), &Layer("FG_Body")->FNegResponses[0]);

  // Communication parameters: the variant's own value replaces the group's.
  std::string cps;
  // Lists the communication parameters in effect; StMin appears once with the door's own value.
  for (const TCOMParamRef* c : door->FRealComParamRefs) cps += c->FIDRef + "=" + c->FValue + " ";
  EXPECT_EQ(cps, "ISO_15765_2.CP_StMin=5 ISO_15765_2.CP_CanPhysReqId=0x7E1 ");

  // Specs.
  ASSERT_EQ(FDb.FComparamSpecs.size(), 1u);
  const TComparamSpec& cp = FDb.FComparamSpecs[0];
  // The format parameter has a resolved data object and StMin does not, so only the format default
  // can be converted below.
  EXPECT_NE(cp.FindComParam("ISO_15765_2.CP_CanPhysReqFormat")->FRealDopRef, nullptr);
  EXPECT_EQ(cp.FindComParam("ISO_15765_2.CP_StMin")->FRealDopRef, nullptr);
  double format = 0;
  const TComParam* fmt = cp.FindComParam("ISO_15765_2.CP_CanPhysReqFormat");
  // The default is read as a physical value through the parameter's data object and gives 7.
  ASSERT_TRUE(fmt->FRealDopRef->GetDataDoubleValue(fmt->FPhysicalDefaultValue, format));
  EXPECT_EQ(format, 7);
  const TFlashData& fd = FDb.FFlash.FECU_Mems.at(0).MEM.FFlashDatas.at(0);
  EXPECT_EQ(fd.FExternFileName, "app.hex");
  EXPECT_EQ(fd.FData, "");
  // 4294967296 is 2^32, one more than the largest 32-bit value. The segment address therefore has
  // to be kept in 64 bits when it is loaded.
  EXPECT_EQ(FDb.FFlash.FECU_Mems[0].MEM.FDataBlocks.at(0).FSegments.at(0).FSouceStartAddress,
            4294967296ull);
  EXPECT_EQ(
      FDb.FVehicleInfoSpec.FVehicleInformations.at(0).FLogicalLinks.at(0).FBaseVariantRef.FDocRef,
      "BV_Door");
}

TEST_F(SmallDatabase, ReadsAndDecodesPositiveAndNegativeResponses) {
  TDBDiagService s = Service("BV_Door", "S_ReadVIN");
  // The request is the service byte 0x22 followed by the two identifier bytes F1 90.
  EXPECT_EQ(Build(s), "22 F1 90");
  // 0x62 is 0x22 + 0x40. The bytes 41 42 43 44 are the ASCII text "ABCD", which becomes the third
  // node, Name.
  auto pos = Decode(s, false, "62 F1 90 41 42 43 44");
  ASSERT_EQ(pos.size(), 3u);
  EXPECT_EQ(pos[2].FSignalName, "Name");
  EXPECT_EQ(pos[2].FSignalValue, "ABCD");
  // A negative response decodes into three nodes: the service echo is shown as hex with a trailing
  // blank, and the code byte is shown as text.
  auto neg = Decode(s, false, "7F 22 31");
  ASSERT_EQ(neg.size(), 3u);
  EXPECT_EQ(neg[1].FSignalValue, "22 ");
  EXPECT_EQ(neg[2].FSignalValue, "requestOutOfRange");

  // Too short: the walk's errors, and nothing read past the data.
  Decode(s, false, "62 F1 90 41", false);
  EXPECT_TRUE(FLog.Logged("Insufficient PDU storage space"));
  EXPECT_TRUE(FLog.Logged("Get Data PDU Failed of Name"));
  // A lone 0x7F is shorter than the negative response definition. The one node decoded before the
  // failure is returned.
  auto partial = Decode(s, false, "7F", false);
  EXPECT_TRUE(FLog.Logged("Byte Length of response is less than definition = 1"));
  EXPECT_EQ(partial.size(), 1u);  // nodes before the failure stay
  std::vector<TSignalNode> none;
  // Null data of length zero is rejected, not read.
  EXPECT_FALSE(s.ParserDataArray(false, nullptr, 0, none));
}

TEST_F(SmallDatabase, TableKeySelectsTheRowStructure) {
  TDBDiagService s = Service("BV_Door", "S_WriteTable");
  Set(s, "Key", "Temp");
  Set(s, "temp", "10");  // physical; coded 50
  // 01 02 is the table key of Temp, and 0x32 is the coded 50 of the physical 10.
  EXPECT_EQ(Build(s), "2E 01 02 32");
  auto req = Decode(s, true, "2E 01 02 32");
  ASSERT_EQ(req.size(), 3u);
  EXPECT_EQ(req[1].FSignalValue, "Temp");
  ASSERT_EQ(req[2].FSubSignals.size(), 1u);
  EXPECT_EQ(req[2].FSubSignals[0].FSignalValue, "10");

  Set(s, "Key", "VIN");
  Set(s, "name", "WXYZ");
  // The VIN key F1 90 selects the other row structure, and WXYZ is written as the ASCII bytes 57
  // 58 59 5A.
  EXPECT_EQ(Build(s), "2E F1 90 57 58 59 5A");
  auto resp = Decode(s, false, "62 F1 90 41 42 43 44");
  ASSERT_EQ(resp.size(), 3u);
  // The structure node shows the raw member bytes, and its sub-signal shows the decoded text.
  EXPECT_EQ(resp[2].FSignalValue, "0x41 0x42 0x43 0x44 ");
  EXPECT_EQ(resp[2].FSubSignals.at(0).FSignalValue, "ABCD");

  // A key that is not in the table clears the linked structure.
  Set(s, "Key", "Nope");
  // An unknown key is logged, and the table parameter loses both its structure and its parent
  // name.
  EXPECT_TRUE(FLog.Logged("Input/select valid table key is invalid"));
  const TDiagPara& data = s.FRequest->FParams[2];
  EXPECT_EQ(data.FRealDOPRef.FRealDopStruct, nullptr);
  EXPECT_EQ(data.FLinkedParentName, "");
  std::vector<uint8_t> bytes;
  // With the row structure cleared, no request can be built until a valid key is set again.
  EXPECT_FALSE(s.GetRequestDataArray(bytes));
  // The received key 12 34 is not in the table either, so the decode fails.
  Decode(s, false, "62 12 34 00", false);  // a received key outside the table
}

TEST_F(SmallDatabase, MultiplexerCasesEncodeAndDecode) {
  TDBDiagService s = Service("BV_Door", "S_Routine");
  // The returned key is the Mode parameter's key; case members are stored as "a__" or "b__" plus
  // this key.
  const std::string mode = Set(s, "Mode", "CaseB");
  FValues.Set("b__" + mode, "258");
  // 31 01 is the routine header, 02 the CaseB switch value, and 01 02 is 258 as a big-endian
  // 16-bit member.
  EXPECT_EQ(Build(s), "31 01 02 01 02");
  auto nodes = Decode(s, true, "31 01 03 01 02");  // 3 is inside CaseB's limits
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1].FSignalValue, "CaseB");
  EXPECT_EQ(nodes[1].FSubSignals.at(0).FSignalValue, "258");

  Set(s, "Mode", "CaseA");
  FValues.Set("a__" + mode, "42");
  // Switch value 01 selects CaseA, whose one-byte member 42 is 0x2A.
  EXPECT_EQ(Build(s), "31 01 01 2A");
  Decode(s, true, "31 01 09 00", false);
  // A switch value outside every case is logged with the multiplexer's name and the value.
  EXPECT_TRUE(FLog.Logged("No case of multiplexer [Mode] for switch value 9"));
  Decode(s, true, "31 01 02 01", false);  // CaseB needs two bytes
}

// Case limits are read when the database is loaded; limits edited later
// take effect at once.
TEST_F(SmallDatabase, MultiplexerLimitsEditedAfterLoading) {
  TDBDiagService s = Service("BV_Door", "S_Routine");
  const TMux* found = nullptr;
  for (const TDiagPara& p : s.FRequest->FParams)
    if (p.FRealDOPRef.FRealMux) found = p.FRealDOPRef.FRealMux;
  ASSERT_NE(found, nullptr);
  // The multiplexer is edited in place through the loaded model, so a decode has to read the
  // limits at that moment.
  TMux& mux = const_cast<TMux&>(*found);
  // Switch value 9 lies outside CaseA's limits as loaded.
  Decode(s, true, "31 01 09 2A", false);
  // With the upper limit raised to 9, the same bytes now select CaseA.
  mux.FCases.at(0).FUpperLimit = "9";
  auto nodes = Decode(s, true, "31 01 09 2A");
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1].FSignalValue, "CaseA");
  mux.FCases.at(0).FLowerLimit = "one";  // not a number: the case never matches
  Decode(s, true, "31 01 01 2A", false);
  mux.FCases.at(0).FLowerLimit = "1";
  mux.FCases.at(0).FUpperLimit = "";  // no upper limit: the lower one alone
  EXPECT_EQ(Decode(s, true, "31 01 01 2A").at(1).FSignalValue, "CaseA");
  // With the upper limit empty, only the lower limit 1 itself matches, so 9 is rejected again.
  Decode(s, true, "31 01 09 2A", false);
}

TEST_F(SmallDatabase, RepeatedFieldsEncodeAndDecode) {
  TDBDiagService pairs = Service("BV_Door", "S_WritePairs");
  // The parameter's value is the item count. The first item's members use this key, and later
  // items use DBItemKey(key, n).
  const std::string key = Set(pairs, "Pairs", "2");
  FValues.Set("x__" + key, "1");
  FValues.Set("y__" + key, "515");
  FValues.Set("x__" + DBItemKey(key, 1), "4");
  FValues.Set("y__" + DBItemKey(key, 1), "0x0506");
  // After 2E F1 00 come the items, with no count byte: x=1 as 01, y=515 as 02 03, x=4 as 04,
  // y=0x0506 as 05 06. Each item is 3 bytes.
  EXPECT_EQ(Build(pairs), "2E F1 00 01 02 03 04 05 06");
  auto items = Decode(pairs, true, "2E F1 00 01 02 03 04 05 06");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].FSignalValue, "2");
  ASSERT_EQ(items[1].FSubSignals.size(), 2u);
  // The second item's y is 0x0506, which is 1286.
  EXPECT_EQ(items[1].FSubSignals[1].FSubSignals.at(1).FSignalValue, "1286");
  Decode(pairs, true, "2E F1 00", false);
  // With no bytes after the header, zero items are found, but the field requires at least one.
  EXPECT_TRUE(FLog.Logged("EndOfPDUFiled[Pairs]: 0 items, at least 1 expected"));
  Decode(pairs, true, "2E F1 00 01 02", false);  // half an item
  // The second item has x but only one of y's two bytes, so the decode fails on Y.
  EXPECT_TRUE(FLog.Logged("Get Data PDU Failed of Y"));

  TDBDiagService words = Service("BV_Door", "S_WriteWords");
  const std::string wkey = Set(words, "Words", "2");
  FValues.Set("b__" + wkey, "0x1111");
  FValues.Set("b__" + DBItemKey(wkey, 1), "0x2222");
  // Here the count is in the message: 02, then the two 16-bit items 11 11 and 22 22.
  EXPECT_EQ(Build(words), "2E F2 00 02 11 11 22 22");
  auto w = Decode(words, true, "2E F2 00 02 11 11 22 22");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].FSubSignals.size(), 2u);
  // The count byte announces three items but only two follow.
  Decode(words, true, "2E F2 00 03 11 11 22 22", false);  // a third item is announced
  Decode(words, true, "2E F2 00", false);

  // DTC records up to the end of the message.
  TDBDiagService dtc = Service("BV_Door", "S_ReadDtc");
  EXPECT_EQ(Build(dtc), "19 02 FF");
  // Each 4-byte record after 59 02 FF is a 3-byte trouble code and one further byte; the records
  // repeat until the data ends.
  auto recs = Decode(dtc, false, "59 02 FF 12 34 56 08 AB CD EF 09");
  ASSERT_EQ(recs.size(), 2u);
  ASSERT_EQ(recs[1].FSubSignals.size(), 2u);
  // A code missing from the text table is shown as undefined with its hex digits, while a known
  // code gets its text.
  EXPECT_EQ(recs[1].FSubSignals[0].FSubSignals.at(0).FSignalValue,
            "Undefined Trouble Code [123456]");
  EXPECT_EQ(recs[1].FSubSignals[1].FSubSignals.at(0).FSignalValue, "Door ajar [abcdef]");
  EXPECT_EQ(recs[1].FSubSignals[1].FSubSignals.at(1).FSignalValue, "9");
}

TEST_F(SmallDatabase, LengthKeysStructuresAndDynamicPositions) {
  TDBDiagService s = Service("BV_Door", "S_WriteLen");
  // The length key 16 resizes Data's data object to 16 bits before the request is built.
  Set(s, "Len", "16");
  const TDataObjectProp* bytes = s.FRequest->FParams[2].FRealDOPRef.FRealDopBasic;
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes->FDiagCodedType.FBitLength, 16u);
  Set(s, "Data", "AA BB");
  Set(s, "Tail", "7");
  // 10 is the key 16, AA BB are Data's two bytes, and 07 is Tail.
  EXPECT_EQ(Build(s), "2E F3 00 10 AA BB 07");
  auto nodes = Decode(s, true, "2E F3 00 08 CC 09");  // the received key sizes the payload
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[2].FSignalValue, "CC ");
  EXPECT_EQ(nodes[3].FSignalValue, "9");

  TDBDiagService st = Service("BV_Door", "S_Struct");
  Set(st, "p", "1");
  Set(st, "q", "2");
  Set(st, "After", "3");
  EXPECT_EQ(Build(st), "2E 01 01 02 03");
  auto sn = Decode(st, true, "2E 01 01 02 03");
  ASSERT_EQ(sn.size(), 4u);
  // The structure node shows its member bytes p and q as raw hex.
  EXPECT_EQ(sn[2].FSignalValue, "0x01 0x02 ");
  EXPECT_EQ(sn[3].FSignalValue, "3");
  uint32_t size = 0;
  // The encoded size covers 2E, 01, p, q and After: 5 bytes.
  ASSERT_TRUE(GetParItemsPDUSize(true, st.FRequest->FParams, size, 0, st.FServiceGUID));
  EXPECT_EQ(size, 5u);
  // The flattened count includes the structure parameter as well as its two members.
  EXPECT_EQ(GetParItemsNum(st.FRequest->FParams), 6u);
  uint32_t counter = 0;
  std::string key = st.FServiceGUID;
  // The flattened walk counts the header parameters, the structure, p and then q, so index 4 is q.
  // The key is extended with the member's path down to the service identifier.
  const TDiagPara* q = GetParItemsByIndex(st.FRequest->FParams, 4, counter, key);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->FShortName, "q");
  EXPECT_EQ(key, "q__Two__S_Struct");
  // This formatter writes lower-case 0x-prefixed bytes, each followed by a blank.
  EXPECT_EQ(GetPDUDataArrayStr({0x2E, 0x0A}, true), "0x2e 0x0a ");
}

TEST_F(SmallDatabase, EcuVariantResolvesInheritedResponsesAgainstItsOwnData) {
  // The variant's copy of the inherited response uses its own 16-bit object;
  // the base variant keeps its 8-bit one.
  TDBDiagService v2 = Service("EV_Seat_V2", "S_ReadSeat");
  EXPECT_EQ(Build(v2), "22 02 00");
  // In v2, 01 02 decodes as 258 with the variant's 16-bit object.
  auto n2 = Decode(v2, false, "62 02 00 01 02");
  EXPECT_EQ(n2.at(1).FSignalValue, "258");
  TDBDiagService base = Service("BV_Seat", "S_ReadSeat");
  // The base variant reads only the one byte 01 with its 8-bit object.
  auto n1 = Decode(base, false, "62 02 00 01");
  EXPECT_EQ(n1.at(1).FSignalValue, "1");
  // Each layer holds its own response object, so resolving one does not change the other.
  EXPECT_NE(v2.FPosResponses[0], base.FPosResponses[0]);
  EXPECT_TRUE(FLog.Logged("Pos need to resync from local Data Dictionary"));
}

// Small broken or unusual files: each gives a clear error or log line naming
// the object, and never a crash.
struct TBadCase {
  // Used as the instantiated test's name.
  const char* Name;
  const char* Json;
  bool Loads;        // ParseJsonText result
  const char* Text;  // in the error text (Loads false) or the log (Loads true)
};

// Every case goes through ReportsTheObject. Loads decides whether Text is looked for in the
// returned error or in the log.
const TBadCase kBadCases[] = {
    {"wrong_type",
     R"({"FDiagLayerContainer": {"FBaseVariants": {"FBaseVariantList": [
         {"FID": "BV_X", "FDiagComms": [{"FID": "S_1", "FAddressing": "physical"}]}]}}})",
     false,
     R"(FDiagLayerContainer (DLC_X).FBaseVariants.FBaseVariantList[0] (BV_X).FDiagComms[0] (S_1): key "FAddressing" is a string, expected an integer)"},
    {"negative_unsigned",
     R"({"FDiagLayerContainer": {"FProtocols": {"FProtocolList": [{"FID": "P", "FRequests": [
         {"FID": "R", "FParams": [{"FShortName": "x", "FBytePosition": -1}]}]}]}}})",
     false, R"(FParams[0] (x): key "FBytePosition" = -1 is out of range)"},
    {"syntax", "{\n \"FID\": \"x\",\n oops\n}", false, "near line 3"},
    // Layers are parsed one by one: their errors still name the line of the file.
    {"syntax_in_layer",
     "{\"FDiagLayerContainer\": {\"FBaseVariants\": {\"FBaseVariantList\": [\n {\"FID\": \"A\"},\n "
     "{\"FID\": \"B\",\n \"FDiagComms\": [1,]}]}}}",
     false, "near line 4"},
    {"layer_not_an_object",
     R"({"FDiagLayerContainer": {"FECUVariants": {"FECUVariantList": [{"FID": "E"}, 7]}}})", false,
     "FECUVariants.FECUVariantList[1]: element is an integer, expected an object"},
    {"not_an_object", "[1, 2]", false, "the database root is not an object"},
    {"cycle",
     R"({"FDiagLayerContainer": {"FBaseVariants": {"FBaseVariantList": [
         {"FID": "BV_A", "FParentRefs": [{"FIDRef": "BV_B"}]},
         {"FID": "BV_B", "FParentRefs": [{"FIDRef": "BV_A"}]}]}}})",
     true, "Inheritance cycle: BV_A -> BV_B -> BV_A"},
    {"dangling_parent",
     R"({"FDiagLayerContainer": {"FBaseVariants": {"FBaseVariantList": [
         {"FID": "BV_A", "FParentRefs": [{"FIDRef": "NOPE"}]}]}}})",
     true, "Parent layer [NOPE] of layer [BV_A] not found"},
    {"dangling_dop",
     R"({"FDiagLayerContainer": {"FBaseVariants": {"FBaseVariantList": [{"FID": "BV_A",
         "FRequests": [{"FID": "R", "FShortName": "Rq", "FParams": [
           {"FShortName": "x", "FLongName": "X", "FDOPRef": {"FIdRef": "DOP_Nope"}}]}]}]}}})",
     true, "Param[X] of Parent [[Req/Res] Rq]: Sync Failed"},
    {"table_struct_without_key",
     R"({"FDiagLayerContainer": {"FBaseVariants": {"FBaseVariantList": [{"FID": "BV_A",
         "FRequests": [{"FID": "R", "FShortName": "Rq", "FParams": [
           {"FShortName": "d", "FLongName": "Data", "FXSIType": 7, "FDOPRef": {"FIdRef": "K"}}]}]}]}}})",
     true, "Param[Data]: Register Struct-Key Failed"},
};

// Parameterised over kBadCases, with one test per case.
class BadDatabase : public ::testing::TestWithParam<TBadCase> {};

TEST_P(BadDatabase, ReportsTheObject) {
  testsupport::HostScope log;
  const TBadCase& c = GetParam();
  std::string json = c.Json;
  // Name the container so the error path shows an object name as well.
  const size_t at = json.find("\"FDiagLayerContainer\": {");
  // 24 is the length of the searched text "FDiagLayerContainer": { (20 characters for the quote
  // and the name, then quote, colon, blank and brace), so the FID goes right after the brace. It
  // stays on the same line, so the expected line numbers do not change. Cases without a container
  // are left as they are.
  if (at != std::string::npos) json.insert(at + 24, "\"FID\": \"DLC_X\", ");
  TPdxDataValue values;
  TOdx db;
  std::string error;
  bool synced = true;
  // synced starts true so that every case that loads must clear it.
  ASSERT_EQ(db.ParseJsonText(json, &values, error, &synced), c.Loads) << error;
  if (c.Loads) {
    EXPECT_FALSE(synced);
    EXPECT_TRUE(log.Logged(c.Text)) << log.AllLines();
  } else {
    EXPECT_NE(error.find(c.Text), std::string::npos) << error;
  }
}

// The case name becomes the test name.
INSTANTIATE_TEST_SUITE_P(Files, BadDatabase, ::testing::ValuesIn(kBadCases),
                         [](const auto& I) { return std::string(I.param.Name); });

TEST(DatabaseModel, VariantWithoutBaseVariantsAndSelfContainingStructure) {
  testsupport::HostScope log;
  const char* json = R"({"FDiagLayerContainer": {
    "FECUSharedDatas": {"FECUSharedDataList": [{"FID": "SD"}]},
    "FECUVariants": {"FECUVariantList": [{"FID": "EV",
      "FDiagDataDictionarySpec": {"FDataStructs": {"FDataStructureList": [
        {"FID": "STR_Loop", "FShortName": "Loop", "FParams": [
          {"FShortName": "self", "FLongName": "Self", "FDOPRef": {"FIdRef": "STR_Loop"}}]}]}},
      "FRequests": [{"FID": "R", "FShortName": "Rq", "FParams": [
        {"FShortName": "l", "FLongName": "L", "FDOPRef": {"FIdRef": "STR_Loop"}}]}],
      "FDiagComms": [{"FID": "S", "FRequestRef": {"FIdRef": "R"}}]}]}}})";
  TPdxDataValue values;
  TOdx db;
  std::string error;
  ASSERT_TRUE(db.ParseJsonText(json, &values, error)) << error;
  TDiagServicePackage& ev = db.FDiagLayerContainer.FECUVariants.at(0);
  // The ECU variant has no base variant to inherit from, so it has no parent.
  EXPECT_EQ(ev.FParent, nullptr);
  ASSERT_EQ(ev.FDynamicDataDictionaryRefs.size(), 2u);
  // The shared data comes before the variant's own dictionary.
  EXPECT_EQ(ev.FDynamicDataDictionaryRefs[0].FDocRef, "SD");
  EXPECT_EQ(ev.FDynamicDataDictionaryRefs[1].FDocRef, "EV");

  TDBDiagService s;
  s.IniFromDiagService(ev.FDiagComms.at(0));
  std::vector<uint8_t> bytes;
  // The structure contains itself. The build stops at the nesting bound and logs it instead of
  // recursing without end.
  EXPECT_FALSE(s.GetRequestDataArray(bytes));
  EXPECT_TRUE(log.Logged("Structure nesting deeper than 32 levels at [Loop]"));
  std::vector<TSignalNode> nodes;
  const uint8_t data[4] = {1, 2, 3, 4};
  // The decode walks the same structure and fails as well.
  EXPECT_FALSE(s.ParserDataArray(true, data, 4, nodes));
}

TEST(DatabaseModel, PositionsFromTheFileAreBounded) {
  testsupport::HostScope log;
  const char* json = R"({"FDiagLayerContainer": {"FBaseVariants": {"FBaseVariantList": [{"FID": "BV",
    "FRequests": [{"FID": "R", "FParams": [{"FShortName": "far", "FXSIType": 2, "FCodedValue": 1,
      "FBytePosition": 4000000000, "FCodedType": {"FBaseDataType": 1, "FBitLength": 8}}]}],
    "FDiagComms": [{"FID": "S", "FRequestRef": {"FIdRef": "R"}}]}]}}})";
  TPdxDataValue values;
  TOdx db;
  std::string error;
  ASSERT_TRUE(db.ParseJsonText(json, &values, error)) << error;
  TDBDiagService s;
  s.IniFromDiagService(db.FDiagLayerContainer.FBaseVariants.at(0).FDiagComms.at(0));
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(s.GetRequestDataArray(bytes));
  // Byte position 4000000000 plus the one-byte parameter gives 4000000001 bytes, far above 16 MiB
  // (16777216). The build refuses it.
  EXPECT_TRUE(log.Logged("Message would exceed 16 MiB: 4000000001 bytes"));
  std::vector<TSignalNode> nodes;
  const uint8_t one = 1;
  // One received byte cannot reach the bounded position, so the decode fails.
  EXPECT_FALSE(s.ParserDataArray(true, &one, 1, nodes));  // nothing to read there
}

TEST(DatabaseModel, ParameterValueDefaultsAndChecks) {
  testsupport::HostScope log;
  TPdxDataValue values;
  TDataObjectProp dop;
  dop.FDiagCodedType.FBaseDataType = A_INT32;
  dop.FDiagCodedType.FBitLength = 8;
  dop.FCompMethod.FCategory = LINEAR;
  dop.FCompMethod.FCompuInternlToPhys.push_back({0, 0, "", 0.5, 0, 1});
  TDiagPara p;
  p.FShortName = "v";
  p.FLongName = "Value";
  p.FPdxDataValue = &values;
  p.FRealDOPRef.FRealDopBasic = &dop;
  EXPECT_EQ(p.GetValue("k"), "-64");  // coded low end -128 through the scale
  // 12.5 is coded as 25, which fits the signed 8-bit range, so it is kept.
  p.SetValue("k", "12.5");
  EXPECT_EQ(p.GetValue("k"), "12.5");
  p.SetValue("k", "64");  // coded 128 is outside -128..127: corrected to the low end
  EXPECT_EQ(p.GetValue("k"), "-64");
  p.SetValue("k", "warm");
  // Text that is not a number is logged with the parameter's long name, and the earlier value
  // stays.
  EXPECT_EQ(p.GetValue("k"), "-64");
  EXPECT_TRUE(log.Logged("Invalid physical value of Value: warm"));

  TDiagPara c;
  c.FXSIType = CODED_CONST;
  c.FCodedValue = 0x22;
  // A coded constant needs no store. Its value prints as hex with a trailing blank.
  EXPECT_EQ(c.GetValue("x"), "0x22 ");
  TDiagPara m;
  m.FXSIType = MATCHINE_REQUEST_PARAM;
  m.FByteLength = 2;
  TSignalNode node;
  const uint8_t one = 0x10;
  // A matching parameter of 2 bytes cannot be checked against a single byte.
  EXPECT_FALSE(m.GetSignalArrayWithOutSubItems(node, &one, 1, 0));
  EXPECT_TRUE(log.Logged("Byte Length of response is less than definition = 2"));
}

// Text of a decoded tree, for comparing whole trees.
std::string TreeText(const std::vector<TSignalNode>& ANodes) {
  // Recurses into sub-signals, so two trees give equal text only if their names, values and
  // nesting match.
  std::string s;
  for (const TSignalNode& n : ANodes)
    s += n.FSignalName + "=" + n.FSignalValue + "{" + TreeText(n.FSubSignals) + "}";
  return s;
}

// Decoding into the array of an earlier decode gives the same tree as
// decoding into a new array, whatever shape the earlier tree had.
TEST_F(SmallDatabase, DecodesAgainIntoAnEarlierTree) {
  TDBDiagService table = Service("BV_Door", "S_WriteTable");
  TDBDiagService pairs = Service("BV_Door", "S_WritePairs");
  TDBDiagService vin = Service("BV_Door", "S_ReadVIN");
  struct TStep {
    TDBDiagService* Service;
    bool Request;
    const char* Hex;
    bool Ok;
  };
  // The steps change services, message shapes and results so that the reused array always holds a
  // tree of another shape, including the one node left by a failed decode.
  const TStep kSequence[] = {
      {&pairs, true, "2E F1 00 01 02 03 04 05 06", true},
      {&table, false, "62 F1 90 41 42 43 44", true},
      {&table, false, "62 01 02 32", true},
      {&pairs, true, "2E F1 00 01 02 03", true},
      {&vin, false, "7F 22 31", true},
      {&vin, false, "7F", false},  // one node, then the failure
      {&pairs, true, "2E F1 00 01 02 03 04 05 06", true},
      {&vin, false, "62 F1 90 41", false},
      {&table, false, "62 F1 90 41 42 43 44", true},
  };
  std::vector<TSignalNode> reused;
  for (const TStep& c : kSequence) {
    const std::vector<uint8_t> data = Hex(c.Hex);
    const auto size = static_cast<uint32_t>(data.size());
    std::vector<TSignalNode> fresh;
    EXPECT_EQ(c.Service->ParserDataArray(c.Request, data.data(), size, fresh), c.Ok) << c.Hex;
    // The same bytes are decoded into the array of the previous step. Its result and tree must
    // match the fresh decode.
    EXPECT_EQ(c.Service->ParserDataArray(c.Request, data.data(), size, reused), c.Ok) << c.Hex;
    EXPECT_EQ(TreeText(reused), TreeText(fresh)) << c.Hex;
  }
  TDBDiagService none;
  // A service never initialised from the database fails, and the old nodes must not survive in the
  // array.
  EXPECT_FALSE(none.ParserDataArray(false, Hex("62").data(), 1, reused));
  EXPECT_TRUE(reused.empty());
}

// Decoded values are remembered per parameter: a tree decoded again follows
// changed bytes and a switched multiplexer case, whether into the nodes of
// the previous decode or into new ones.
TEST_F(SmallDatabase, DecodedValuesFollowBytesAndCases) {
  TDBDiagService s = Service("BV_Door", "S_Routine");
  const struct {
    const char* Hex;
    const char* Case;
    const char* Member;
  } kSequence[] = {
      {"31 01 02 01 02", "CaseB", "258"}, {"31 01 02 01 02", "CaseB", "258"},
      {"31 01 02 01 03", "CaseB", "259"}, {"31 01 01 2A", "CaseA", "42"},
      {"31 01 01 2A", "CaseA", "42"},     {"31 01 02 01 02", "CaseB", "258"},
      {"31 01 01 2B", "CaseA", "43"},
  };
  std::vector<TSignalNode> reused;
  for (const auto& c : kSequence) {
    const std::vector<uint8_t> data = Hex(c.Hex);
    const auto size = static_cast<uint32_t>(data.size());
    // Every step decodes into the nodes of the previous step. The sequence repeats the same bytes,
    // changes one member byte and switches cases in both directions.
    ASSERT_TRUE(s.ParserDataArray(true, data.data(), size, reused)) << c.Hex;
    ASSERT_EQ(reused.size(), 2u);
    EXPECT_EQ(reused[1].FSignalValue, c.Case) << c.Hex;
    ASSERT_EQ(reused[1].FSubSignals.size(), 1u);
    EXPECT_EQ(reused[1].FSubSignals[0].FSignalValue, c.Member) << c.Hex;
    // A fresh decode of the same bytes must give the same tree text.
    EXPECT_EQ(TreeText(reused), TreeText(Decode(s, true, c.Hex))) << c.Hex;
  }
}

// A parameter remembers where its value was found; a changed value, a value
// stored later under its key, another key and another store are all seen.
TEST_F(SmallDatabase, RequestFollowsEveryValueChange) {
  TDBDiagService s = Service("BV_Door", "S_Routine");
  const std::string mode = Set(s, "Mode", "CaseA");
  EXPECT_EQ(Build(s), "31 01 01 00");  // "a" not stored: its default
  FValues.Set("a__" + mode, "42");     // stored after it was looked up
  // A value stored after the first build must still be found by the next one.
  EXPECT_EQ(Build(s), "31 01 01 2A");
  FValues.Set("a__" + mode, "43");  // changed in place
  EXPECT_EQ(Build(s), "31 01 01 2B");
  for (const char* v : {"1", "2", "3"}) {
    Set(s, "Mode", "CaseB");
    FValues.Set("b__" + mode, v);
    // CaseB writes switch 02 and b as two bytes, so v becomes 00 0v.
    EXPECT_EQ(Build(s), std::string("31 01 02 00 0") + v);
    Set(s, "Mode", "CaseA");
    // Switching back must use a's last value 43 (2B), not one remembered from CaseB.
    EXPECT_EQ(Build(s), "31 01 01 2B");
  }
}

// Value keys longer than the walk keeps on its stack: a service identifier of
// 1500 characters puts the structure members' keys past it, one of 3000
// every key.
TEST_F(SmallDatabase, LongValueKeys) {
  for (size_t length : {1500u, 3000u}) {
    TDBDiagService s = Service("BV_Door", "S_Struct");
    // Only the key prefix changes. The service keeps its parameters, and the values are stored
    // under keys built from the long identifier.
    s.FServiceGUID = std::string(length, 'G');
    Set(s, "p", "4");
    Set(s, "q", "5");
    Set(s, "After", "6");
    EXPECT_EQ(Build(s), "2E 01 04 05 06") << length;
    TDBDiagService pairs = Service("BV_Door", "S_WritePairs");
    pairs.FServiceGUID = std::string(length, 'P');
    const std::string key = Set(pairs, "Pairs", "2");
    FValues.Set("x__" + key, "7");
    FValues.Set("y__" + key, "8");
    FValues.Set("x__" + DBItemKey(key, 1), "9");
    FValues.Set("y__" + DBItemKey(key, 1), "10");
    // x is one byte and y two, so 7, 8, 9 and 10 give 07 00 08 09 00 0A.
    EXPECT_EQ(Build(pairs), "2E F1 00 07 00 08 09 00 0A") << length;
  }
}

TEST(DatabaseModel, ValueLookUpFollowsStoresAndKeys) {
  TDataObjectProp dop;
  dop.FDiagCodedType.FBaseDataType = A_UINT32;
  dop.FDiagCodedType.FBitLength = 8;
  TDiagPara p;
  p.FRealDOPRef.FRealDopBasic = &dop;
  TPdxDataValue first, second;
  first.Set("k", "1");
  p.FPdxDataValue = &first;
  EXPECT_EQ(p.GetValue("k"), "1");
  // A key missing from the store gives the default, 0 here, and does not fail.
  EXPECT_EQ(p.GetValue("other"), "0");
  first.Set("other", "5");
  EXPECT_EQ(p.GetValue("other"), "5");
  EXPECT_EQ(p.GetValue("k"), "1");
  p.FPdxDataValue = &second;
  // Switching the store pointer must not return the value found in the first store.
  EXPECT_EQ(p.GetValue("k"), "0");
  second.Set("k", "2");
  EXPECT_EQ(p.GetValue("k"), "2");
  // A store made where an earlier one was is another store.
  std::optional<TPdxDataValue> reborn;
  reborn.emplace();
  reborn->Set("k", "3");
  // A store built in the same optional may sit at the same address as one before it. The next
  // lookups check that its own contents are read.
  p.FPdxDataValue = &*reborn;
  EXPECT_EQ(p.GetValue("k"), "3");
  reborn.reset();
  reborn.emplace();
  p.FPdxDataValue = &*reborn;
  EXPECT_EQ(p.GetValue("k"), "0");
  // Add stores a key that is not present yet.
  reborn->Add("k", "4");
  EXPECT_EQ(p.GetValue("k"), "4");
  reborn->Add("k", "5");  // present already: kept
  EXPECT_EQ(p.GetValue("k"), "4");
  // More keys than the parameter remembers, and a text changed in place.
  reborn->Set("x", "6");
  reborn->Set("y", "7");
  // Two rounds over three keys check that repeated lookups still return each key's own value.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(p.GetValue("k"), "4");
    EXPECT_EQ(p.GetValue("x"), "6");
    EXPECT_EQ(p.GetValue("y"), "7");
  }
  reborn->Set("y", "8");
  // A value replaced under an existing key is seen at the next lookup.
  EXPECT_EQ(p.GetValue("y"), "8");
}

}  // namespace

namespace {
// A decode on a receiving thread and edits plus request builds on another
// thread move the same table links; the module's value-store lock keeps them
// apart (run under ThreadSanitizer).
TEST_F(SmallDatabase, DecodeAndEditOnTwoThreads) {
  TDBDiagService s = Service("BV_Door", "S_WriteTable");
  std::atomic<bool> failed{false};
  // The receiving thread alternates between a Temp response and a VIN response, so each decode
  // moves the table link to another row.
  std::thread rx([&] {
    const std::vector<uint8_t> temp = Hex("62 01 02 32"), vin = Hex("62 F1 90 41 42 43 44");
    for (int i = 0; i < 300; ++i) {
      std::vector<TSignalNode> nodes;
      const auto& d = i % 2 ? temp : vin;
      // failed is atomic because both threads write it.
      if (!s.ParserDataArray(false, d.data(), static_cast<uint32_t>(d.size()), nodes))
        failed = true;
    }
  });
  for (int i = 0; i < 300; ++i) {
    // Meanwhile the main thread switches the key, which moves the same link, and builds a request
    // each time.
    Set(s, "Key", i % 2 ? "Temp" : "VIN");
    std::vector<uint8_t> bytes;
    if (!s.GetRequestDataArray(bytes)) failed = true;
  }
  // Joining before the check makes every write to failed visible to the assertion.
  rx.join();
  EXPECT_FALSE(failed.load());
}
}  // namespace
