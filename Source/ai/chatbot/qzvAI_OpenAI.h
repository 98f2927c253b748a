// The base of the AI components that talk to the OpenAI web API: their
// options and the API client they share.
#pragma once

#include "ai/openai/qzvHTTP_API_OpenAI.h"
#include "foundation/base/qzvBase_Classes.h"

namespace qzv {

class TqzvAI_OpenAI_Base : public TqzvComponent_Base {
public:
    explicit TqzvAI_OpenAI_Base(TComponent* AOwner = nullptr);

    TqzvHTTPOpenAI_Options& OpenAIOptions() { return FOpenAIOptions; }
    const TqzvHTTPOpenAI_Options& OpenAIOptions() const { return FOpenAIOptions; }
    void SetOpenAIOptions(const TqzvHTTPOpenAI_Options& AValue) { FOpenAIOptions.Assign(AValue); }

    // The client, made on first use; OpenAIOptions() is copied into it on
    // every call, so a changed option reaches the next request. Its other
    // settings (TLS, host) are the client's own.
    TqzvHTTP_API_OpenAI* GetOpenAIClient();

protected:
    TOwned<TqzvHTTP_API_OpenAI> FOpenAI;

private:
    TqzvHTTPOpenAI_Options FOpenAIOptions;
};

}  // namespace qzv
