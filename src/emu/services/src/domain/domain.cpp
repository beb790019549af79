/*
 * Serves domain membership sessions: connect gives a client a dm_domain_session, and fetch picks
 * the handler by opcode. Joining makes sure that an integer property exists under a key built from
 * the two arguments. Opcodes 1, 2, 3 and 5 complete with success and do nothing else, and an
 * unknown opcode is logged and refused.
 */
#include <services/domain/domain.h>

#include <common/log.h>
#include <kernel/kernel.h>
#include <kernel/property.h>
#include <kernel/svc/call_support.h>

namespace tavrin {

namespace {

constexpr s32 domain_property_category = 0x1020E406;

} // namespace

void dm_domain_session::join(service::ipc_context *ctx) {
    const auto a = ctx->get_argument_value<u32>(0);
    const auto b = ctx->get_argument_value<u32>(1);
    if (!a || !b) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Bits 0 to 7 take b's low byte, a starts at bit 8, and b's second byte goes to bits 16 to 23:
    // a = 1 and b = 0x0302 give 0x30102.
    const u32 key = ((*a | (*b & 0xFF00)) << 8) | (*b & 0xFF);
    kernel_system *kern = ctx->kernel();
    // A property that already exists is left alone, so a second join does not put its value back
    // to 0.
    if (!service::get_prop(kern, domain_property_category, static_cast<s32>(key))) {
        auto *prop = kern->create<service::property>();
        prop->first = domain_property_category;
        prop->second = static_cast<s32>(key);
        prop->define(service::property_type::int_data, 4);
        prop->set_int(0);
    }
    ctx->complete(epoc::error::none);
}

void dm_domain_session::fetch(service::ipc_context *ctx) {
    switch (ctx->msg->function) {
    case 0:
        join(ctx);
        return;
    case 1:
    case 2:
    case 3:
    case 5:
        ctx->complete(epoc::error::none);
        return;
    case 4:
        // No transition is ever under way to acknowledge.
        ctx->complete(epoc::error::not_ready);
        return;
    default:
        LOG_ERROR(service_domain, "Unimplemented domain member server opcode {}", ctx->msg->function);
        ctx->complete(epoc::error::not_supported);
        return;
    }
}

dm_domain_server::dm_domain_server(kernel_system *kern, system *sys)
    : service::typical_server(kern, sys, "!DmDomainServer") {}

void dm_domain_server::connect(service::ipc_context &ctx) {
    service::connect_typical_session<dm_domain_session>(*this, ctx);
}

} // namespace tavrin
