#pragma once

namespace tervalen {
namespace eval {
namespace detail {

// Memo of planned order-region cells, shared by every region of one variant.
// Created on first use; its members arrive with the planner itself.
struct ExactProjectionPlannerState {};

}  // namespace detail
}  // namespace eval
}  // namespace tervalen
