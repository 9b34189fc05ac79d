// Declares one unary procedure of a service's implementing value, in the form its
// generated handler gives it: TARVO_UNARY(ListJobs) inside the value's struct.
#pragma once

#define TARVO_UNARY(Proc)                                                              \
  base::Result<connect::Response<v1::Proc##Response>> Proc(const base::Context& ctx, \
                                                         const connect::Request<v1::Proc##Request>& req) override;
