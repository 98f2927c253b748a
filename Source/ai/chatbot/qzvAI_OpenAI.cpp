/*
 * Keeps one OpenAI client per component; each fetch overwrites the client's own options with the
 * component's.
 */
#include "ai/chatbot/qzvAI_OpenAI.h"

namespace qzv {

TqzvAI_OpenAI_Base::TqzvAI_OpenAI_Base(TComponent* AOwner) : TqzvComponent_Base(AOwner) {}

TqzvHTTP_API_OpenAI* TqzvAI_OpenAI_Base::GetOpenAIClient() {
    if (!FOpenAI) FOpenAI = MakeOwned<TqzvHTTP_API_OpenAI>();
    FOpenAI->OpenAIOptions().Assign(FOpenAIOptions);
    return FOpenAI.get();
}

}  // namespace qzv
