package main

import (
	"context"

	"github.com/crossplane/function-sdk-go/logging"
	fnv1 "github.com/crossplane/function-sdk-go/proto/v1"
	"github.com/crossplane/function-sdk-go/response"
)

// Function is the composition function. It returns the desired state that
// Crossplane applies after the pipeline has run.
type Function struct {
	fnv1.UnimplementedFunctionRunnerServiceServer

	log logging.Logger
}

// RunFunction runs the function once for a request of Crossplane.
func (f *Function) RunFunction(_ context.Context, req *fnv1.RunFunctionRequest) (*fnv1.RunFunctionResponse, error) {
	f.log.Info("Running function", "tag", req.GetMeta().GetTag())

	// The response starts from the request's desired state; whatever the
	// function adds to it is applied by Crossplane.
	rsp := response.To(req, response.DefaultTTL)

	// Add your logic here: read the observed composite resource with
	// request.GetObservedCompositeResource, compose resources with the
	// generated models and set them with response.SetDesiredComposedResources.

	response.ConditionTrue(rsp, "FunctionSuccess", "Success").
		TargetCompositeAndClaim()

	return rsp, nil
}
