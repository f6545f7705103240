/*
 * Gives a handler the context its dispatcher carries, or one shared empty context, so callers test
 * the members and not the result.
 */
#include "handlers/HandlerContext.h"

namespace tavrel {

const THandlerContext& HandlerContext(const TSubscriber& handler) {
    static const THandlerContext kNone;
    const auto* context = dynamic_cast<const THandlerContext*>(handler.Manager().HandlerContext());
    return context ? *context : kNone;
}

}  // namespace tavrel
