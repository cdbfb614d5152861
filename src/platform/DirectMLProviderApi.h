// The one DirectML entry point the runtime's "DML" provider table offers that Vocalith calls.
// The ONNX Runtime package we ship carries no DirectML header (and its DLL no DirectML provider);
// the table is reached through OrtApi::GetExecutionProviderApi("DML", ...), which fails at run time
// when the provider is missing, and the callers then fall back to the CPU.
#pragma once

#include <onnxruntime_c_api.h>

// The provider table's first member; only it is ever read through this declaration.
struct OrtDmlApi
{
    OrtStatusPtr(ORT_API_CALL* SessionOptionsAppendExecutionProvider_DML)(OrtSessionOptions* options, int deviceId);
};
