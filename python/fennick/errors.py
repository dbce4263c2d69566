"""The exceptions of the fennick package: every result code and refusal of the
tester reaches the caller as one of them, with its meaning in words."""

from . import _core

FennickError = _core.FennickError

# Result codes that mean "no answer came in time": P2/P2* of the UDS clients,
# the exchange time-out of the LIN master.
_NO_ANSWER = {_core.NO_RESPONSE, 6}


def is_no_answer(result):
    """True for a result code that means no answer came in time."""
    return result in _NO_ANSWER

_SERVICE_NAMES = {
    0x10: "DiagnosticSessionControl", 0x11: "ECUReset", 0x14: "ClearDiagnosticInformation",
    0x19: "ReadDTCInformation", 0x22: "ReadDataByIdentifier", 0x23: "ReadMemoryByAddress",
    0x27: "SecurityAccess", 0x28: "CommunicationControl", 0x2E: "WriteDataByIdentifier",
    0x2F: "InputOutputControlByIdentifier", 0x31: "RoutineControl", 0x34: "RequestDownload",
    0x35: "RequestUpload", 0x36: "TransferData", 0x37: "RequestTransferExit",
    0x3E: "TesterPresent", 0x85: "ControlDTCSetting",
}


class NegativeResponseError(FennickError):
    """The ECU refused a request: `service` (request SID), `code` (the NRC),
    `name` (e.g. "requestOutOfRange"), `response` (the answer's bytes) and, for
    database services, `values` (the decoded answer)."""

    def __init__(self, response, values=None):
        response = bytes(response)
        self.response = response
        self.service = response[1] if len(response) > 1 else 0
        self.code = response[2] if len(response) > 2 else 0
        self.name = _core.nrc_name(self.code)
        self.values = values
        service = _SERVICE_NAMES.get(self.service, "service")
        text = _core.nrc_text(self.code)
        detail = f" ({text})" if text and text != self.name else ""
        super().__init__(
            f"negative response to {service} (0x{self.service:02X}): 0x{self.code:02X} "
            f"{self.name}{detail}")


class ResponseTimeoutError(FennickError, TimeoutError):
    """No answer came within P2 / P2* (`result` is the result code)."""

    def __init__(self, message, result):
        super().__init__(message)
        self.result = result


class TransportError(FennickError):
    """The request could not be sent or its answer not received; `result` is the
    result code and the message says what it means."""

    def __init__(self, message, result):
        super().__init__(message)
        self.result = result


def raise_for_result(result, request=b""):
    """Raises the exception of a non-zero result code of the client."""
    if result == 0:
        return
    what = f"request {bytes(request[:8]).hex(' ').upper()}" if request else "request"
    text = f"{what}: {_core.result_text(result)} (result {result})"
    if result in _NO_ANSWER:
        raise ResponseTimeoutError(text, result)
    raise TransportError(text, result)
